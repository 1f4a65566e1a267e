// The share control in each of its states.

#include "QMGallery.hpp"

#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/Services/QMShareControl.hpp"

namespace {

// The model and the control are both created with the frame as parent, so deleting the returned
// widget frees all three. The state is set before the control is built, so the control starts out
// over a model already in that state.
QWidget* control(QMShareState state) {
    auto* frame = new QWidget;
    auto* model = new QMServerViewModel(QMUUID::random(), 8080, frame);
    model->setShareState(std::move(state));
    auto* share = new QMShareControl(model, frame);
    share->move(16, 12);
    share->resize(488, share->sizeHint().height());
    // The 24 spare pixels are the 12 above the control, from move, and 12 below; across, 16 + 488
    // + 16 makes 520.
    frame->resize(520, share->sizeHint().height() + 24);
    return frame;
}

}  // namespace

QM_GALLERY_ENTRY("share-control-idle", [] { return control(QMShareState::idle()); });
QM_GALLERY_ENTRY("share-control-connecting", [] { return control(QMShareState::connecting()); });
QM_GALLERY_ENTRY("share-control-shared", [] {
    return control(QMShareState::shared("https://" + qm::gallery::outside("bright-otter-42") + ".share.nimbrost.example"));
});
QM_GALLERY_ENTRY("share-control-failed", [] {
    return control(QMShareState::failed(qm::gallery::outside("Can't reach Nimbrost \u2014 check your connection and try again.")));
});
