// Linked only into sanitizer builds of the desktop's tests and demo: the
// Vulkan loader unloads the GPU driver when the instance goes, and the
// allocations the driver keeps for its lifetime then look leaked from an
// unknown module. Keeping every loaded library loaded until exit lets the
// leak checker see them as what they are, and the suppressions below name
// the libraries whose process-lifetime caches are not ours to free. The XIM
// client keeps the keys it still waits on when its connection is dropped
// and never frees them. libxml2 2.9 loses the value of an entity declared
// in a document's own doctype (drawing programs write SVG so).
#include <dlfcn.h>

extern "C" int dlclose(void*) { return 0; }

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\n"
         "leak:libLLVM\n"
         "leak:libfontconfig.so\n"
         "leak:xcb_xim_forward_event\n"
         "leak:xmlParseEntityValue\n";
}
