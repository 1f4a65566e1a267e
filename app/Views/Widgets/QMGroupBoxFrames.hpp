#pragma once

// Group box frames painted at the cost of their edges.
//
// The Fusion style paints a group box's frame by stretching a small picture
// over the whole box: its edges and corners, and an inside that is one faint
// tint. Stretching that inside scales a picture pixel by pixel over every box
// at every paint, the larger part of what repainting a page of sections
// costs. The boxes given here paint the same frame with the tint filled as a
// colour: corners and edges drawn as Fusion draws them, the inside filled
// with the picture's own inside colour, so the pixels are the same. Under
// another style the boxes keep it untouched.

class QWidget;

namespace qm::groupBoxFrames {

// `root` and every group box inside it now.
void lighten(QWidget* root);

}  // namespace qm::groupBoxFrames
