#include "shell/rendering.hpp"

#include "shell/policy.hpp"

#include <fmt/format.h>

namespace velk::shell {

bool is_software_renderer(std::string_view renderer) {
  std::string name = ascii_lower(renderer);
  for (std::string_view soft : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
    if (name.find(soft) != std::string::npos) return true;
  return false;
}

bool env_true(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string v = ascii_lower(*value);
  return v == "1" || v == "true" || v == "y" || v == "yes";
}

RenderingChoice choose_rendering(
    const std::function<std::optional<std::string>(const char*)>& env,
    const std::function<GlProbe()>& probe) {
  RenderingChoice choice;
  auto cpu = env(kCpuPaintingVar);
  auto compositing = env(kNoCompositingVar);
  std::string kept;
  for (auto [name, value] : {std::pair{kCpuPaintingVar, &cpu}, std::pair{kNoCompositingVar, &compositing}})
    if (*value) kept += fmt::format("; {}={} from the environment stands", name, **value);
  if (cpu && compositing) {
    choice.message = "WebKit rendering as the environment sets it" + kept;
    return choice;
  }

  GlProbe gl = probe();
  std::string why;
  if (!gl.renderer) {
    why = fmt::format("No GL on this display ({})", gl.failure);
  } else if (is_software_renderer(*gl.renderer)) {
    why = fmt::format("Software GL renderer {}", *gl.renderer);
  } else if (env_true(env("LIBGL_ALWAYS_SOFTWARE"))) {
    why = fmt::format("LIBGL_ALWAYS_SOFTWARE is set (GL renderer {})", *gl.renderer);
  } else {
    choice.message = fmt::format("GL renderer {}: painting with GL{}", *gl.renderer, kept);
    return choice;
  }
  choice.without_gl = true;
  choice.set_cpu_painting = !cpu;
  choice.disable_compositing = !compositing;
  std::string what = choice.set_cpu_painting && choice.disable_compositing
                         ? "painting on the CPU, no GL compositing"
                         : choice.set_cpu_painting ? "painting on the CPU" : "no GL compositing";
  choice.message = fmt::format("{}: {}{}", why, what, kept);
  return choice;
}

}  // namespace velk::shell
