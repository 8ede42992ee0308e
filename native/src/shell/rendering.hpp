#pragma once
// How the window paints, chosen once at start-up before the web view exists:
// on a display whose GL is a software renderer (or none), WebKit's GPU
// painting and GL compositing run on Mesa's software rasteriser, which has
// crashed the web process; there the window paints on the CPU instead.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::shell {

// Read by WebKit's web process at its start: any value but "0" paints on
// the CPU.
inline constexpr const char* kCpuPaintingVar = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
// Any value but "0" turns GL compositing off; the same as the view's
// hardware-acceleration policy "never", which is how the window applies it.
inline constexpr const char* kNoCompositingVar = "WEBKIT_DISABLE_COMPOSITING_MODE";

// What a GL context on the window's display reports: the renderer's name,
// or why no context could be made.
struct GlProbe {
  std::optional<std::string> renderer;
  std::string failure;
};

// Mesa's software rasterisers: llvmpipe, softpipe, swrast.
bool is_software_renderer(std::string_view renderer);

// Mesa's reading of a boolean variable such as LIBGL_ALWAYS_SOFTWARE.
bool env_true(std::optional<std::string_view> value);

struct RenderingChoice {
  bool without_gl = false;     // paint on the CPU, no GL compositing
  bool set_cpu_painting = false;    // ours to set: kCpuPaintingVar=1
  bool disable_compositing = false; // ours to set: the view's policy "never"
  // The line for the log (INFO).
  std::string message;
};

// `env` answers a variable's value, nullopt when it is not set; `probe` is
// called only when something is left to choose. A variable the user set is
// left as it is, whatever the display.
RenderingChoice choose_rendering(
    const std::function<std::optional<std::string>(const char*)>& env,
    const std::function<GlProbe()>& probe);

}  // namespace velk::shell
