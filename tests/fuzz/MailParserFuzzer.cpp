// libFuzzer target over the mail parser and the HTML clean-up of its bodies.
//
// Beyond "no crash", it checks:
//   - the record keeps the raw text whole and counts its bytes;
//   - the bodies are always valid UTF-8, whatever the charset says;
//   - the subject, sender and recipients are valid UTF-8 when the input is;
//   - the HTML clean-up only removes text.

#include "Core/Text/QMText.hpp"
#include "Services/Mail/QMHTMLUtilities.hpp"
#include "Services/Mail/QMMailParser.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok, const char* what, const std::string& detail = {}) {
    if (ok) return;
    std::fprintf(stderr, "mail parser fuzzer: %s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const auto message = QMMailParser::parse(raw, "fuzz@x.test", QMDate{});
    check(message.raw == raw, "raw text changed");
    check(message.sizeBytes == static_cast<std::int64_t>(raw.size()), "size is not the raw byte count");
    if (message.textBody) check(qm::text::isValidUTF8(*message.textBody), "text body is not UTF-8", *message.textBody);
    if (message.htmlBody) {
        check(qm::text::isValidUTF8(*message.htmlBody), "HTML body is not UTF-8", *message.htmlBody);
        check(QMHTMLUtilities::sanitizeHTML(*message.htmlBody).size() <= message.htmlBody->size(), "clean-up added text");
    }
    check(QMHTMLUtilities::sanitizeHTML(raw).size() <= raw.size(), "clean-up added text");
    if (qm::text::isValidUTF8(raw)) {
        check(qm::text::isValidUTF8(message.subject), "subject is not UTF-8", message.subject);
        check(qm::text::isValidUTF8(message.from), "sender is not UTF-8", message.from);
        for (const auto& to : message.to) check(qm::text::isValidUTF8(to), "recipient is not UTF-8", to);
        for (const auto& a : message.attachments) check(qm::text::isValidUTF8(a.filename), "file name is not UTF-8", a.filename);
    }
    return 0;
}
