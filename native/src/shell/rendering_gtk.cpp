// A GL context on the display the window will use, made once for its
// renderer's name; WebKit makes its own through EGL on the same display.

#include "shell/rendering_gtk.hpp"

#include "log/log.hpp"
#include "platform/platform.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdlib>

namespace velk::shell {

namespace {

constexpr std::string_view kTarget = "velk_app::shell";

std::string egl_failure(const char* what) {
  return fmt::format("{} failed (EGL error 0x{:x})", what, static_cast<unsigned>(eglGetError()));
}

EGLDisplay egl_display_of(GdkDisplay* display, std::string& failure) {
  EGLenum platform = 0;
  void* native = nullptr;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    platform = EGL_PLATFORM_X11_KHR;
    native = gdk_x11_display_get_xdisplay(display);
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    platform = EGL_PLATFORM_WAYLAND_KHR;
    native = gdk_wayland_display_get_wl_display(display);
  }
#endif
  if (!native) {
    failure = "the display is neither X11 nor Wayland";
    return EGL_NO_DISPLAY;
  }
  if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_platform_base")) {
    failure = "EGL has no platform displays";
    return EGL_NO_DISPLAY;
  }
  EGLDisplay egl = eglGetPlatformDisplayEXT(platform, native, nullptr);
  if (egl == EGL_NO_DISPLAY) failure = egl_failure("eglGetPlatformDisplayEXT");
  return egl;
}

GlProbe probe_gl(GdkDisplay* display) {
  GlProbe probe;
  if (!display) {
    probe.failure = "no display";
    return probe;
  }
  EGLDisplay egl = egl_display_of(display, probe.failure);
  if (egl == EGL_NO_DISPLAY) return probe;
  EGLint major = 0, minor = 0;
  if (!eglInitialize(egl, &major, &minor)) {
    probe.failure = egl_failure("eglInitialize");
    return probe;
  }
  EGLConfig config = nullptr;
  EGLint count = 0;
  const EGLint config_attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE,
                                 EGL_PBUFFER_BIT, EGL_NONE};
  const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  const EGLint surface_attrs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface surface = EGL_NO_SURFACE;
  if (!eglBindAPI(EGL_OPENGL_ES_API)) {
    probe.failure = egl_failure("eglBindAPI");
  } else if (!eglChooseConfig(egl, config_attrs, &config, 1, &count) || count < 1) {
    probe.failure = count < 1 ? "no OpenGL ES 2 configuration" : egl_failure("eglChooseConfig");
  } else if ((context = eglCreateContext(egl, config, EGL_NO_CONTEXT, context_attrs)) == EGL_NO_CONTEXT) {
    probe.failure = egl_failure("eglCreateContext");
  } else if ((surface = eglCreatePbufferSurface(egl, config, surface_attrs)) == EGL_NO_SURFACE) {
    probe.failure = egl_failure("eglCreatePbufferSurface");
  } else if (!eglMakeCurrent(egl, surface, surface, context)) {
    probe.failure = egl_failure("eglMakeCurrent");
  } else {
    const GLubyte* name = glGetString(GL_RENDERER);
    if (name) probe.renderer = reinterpret_cast<const char*>(name);
    else probe.failure = "the context names no renderer";
    eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (surface != EGL_NO_SURFACE) eglDestroySurface(egl, surface);
  if (context != EGL_NO_CONTEXT) eglDestroyContext(egl, context);
  eglTerminate(egl);
  return probe;
}

}  // namespace

RenderingChoice choose_window_rendering() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  RenderingChoice choice = choose_rendering(env, [] { return probe_gl(gdk_display_get_default()); });
  // Web processes read it when they start, each restarted one too.
  if (choice.set_cpu_painting) platform::set_own_env(kCpuPaintingVar, "1");
  log::info(kTarget, "{}", choice.message);
  return choice;
}

}  // namespace velk::shell
