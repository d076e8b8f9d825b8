#pragma once
// Which scene-graph renderer the windows use. Mesa's software OpenGL costs about half a second of the main
// thread the first time a window opens (seconds on a loaded machine), while Qt Quick's own software renderer
// starts at once; so without a GPU the windows draw in software. The user's own choice
// (QT_QUICK_BACKEND, QSG_RHI_BACKEND) always wins.
#include <QString>

namespace RenderChoice {

struct Facts {
  QString platform;               // the Qt platform plugin ("xcb", "offscreen", ...)
  bool userChose = false;         // QT_QUICK_BACKEND or QSG_RHI_BACKEND is set
  bool softwareGlForced = false;  // LIBGL_ALWAYS_SOFTWARE asks Mesa for its software rasteriser
  bool gpuDevice = false;         // a DRM node (/dev/dri) or the NVIDIA device exists
};

// True when the software renderer should be used.
bool wantsSoftware(const Facts& facts);
// This process's facts. Needs the application object (for the platform name).
Facts probe();
// Decides once, before the first window is made; later calls do nothing. Main thread.
void applyOnce();

}  // namespace RenderChoice
