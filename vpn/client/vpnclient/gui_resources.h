#pragma once

namespace vantrel::vpnclient {

// Registers the pictures (":/dotred.png" ...) of the static library with Qt;
// safe to call more than once. Every window calls it before its form runs.
void initGuiResources();

}  // namespace vantrel::vpnclient
