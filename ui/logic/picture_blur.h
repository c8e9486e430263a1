#pragma once
// How blurred the picture panel shows a preview: strong at the start of a generation, none once
// it is finished.

namespace tavik::ui {

// (1 - sqrt(progress)) x 100 points; progress outside 0..1 is taken as its nearer end.
double blurRadius(double progress);

// The panel's blend mode: source-atop while unfinished, normal from progress 1 on. Over the
// panel's opaque backdrop both compose alike, so the views draw normally and keep this value.
enum class BlendMode { SourceAtop, Normal };
BlendMode blendMode(double progress);

}  // namespace tavik::ui
