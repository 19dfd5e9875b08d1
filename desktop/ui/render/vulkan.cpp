// The Vulkan back end of the renderer. One frame in flight: a frame is built,
// submitted and waited for before the next, which keeps the UI loop simple;
// frames come only when something asked for one.
#define VK_USE_PLATFORM_XCB_KHR
#include <vulkan/vulkan.h>
#include <xcb/shm.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/ui/render/damage.hpp"
#include "desktop/ui/render/renderer.hpp"
#include "kelm/base/latency_trace.hpp"

extern "C" {
extern const uint8_t ui_shader_quad_vert[], ui_shader_quad_frag[], ui_shader_path_vert[], ui_shader_path_frag[];
extern const uint64_t ui_shader_quad_vert_size, ui_shader_quad_frag_size, ui_shader_path_vert_size,
    ui_shader_path_frag_size;
}

namespace ui {

namespace {

// A present in the latency trace, with the pixels the frame drew: what a
// look from outside tells a small frame from a whole one by.
void mark_present(const Renderer::FrameStats& drawn) {
  if (!kelm::latency::tracing()) return;
  char what[48];
  std::snprintf(what, sizeof what, "present %lld", drawn.pixels);
  kelm::latency::mark(what);
}


std::string vk_text(VkResult r) {
  switch (r) {
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "out of host memory";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "out of device memory";
    case VK_ERROR_INITIALIZATION_FAILED: return "initialization failed";
    case VK_ERROR_DEVICE_LOST: return "device lost";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "extension not present";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "incompatible driver";
    case VK_ERROR_SURFACE_LOST_KHR: return "surface lost";
    case VK_ERROR_OUT_OF_DATE_KHR: return "swapchain out of date";
    default: return "error " + std::to_string(int(r));
  }
}

#define VK_TRY(call, what)                                                            \
  do {                                                                                \
    VkResult vk_r_ = (call);                                                          \
    if (vk_r_ != VK_SUCCESS) return kelm::fail(std::string("vulkan: ") + (what) + ": " + vk_text(vk_r_)); \
  } while (0)

struct Frame {
  float viewport[2];
  float mono_size[2];
  float color_size[2];
};

struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
  VkDeviceSize size = 0;
};

struct Texture {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  bool initialized = false;
  // Rows [0, defined) hold the atlas's pixels; below them the image holds
  // whatever its memory held, and no tile lies there.
  int defined = 0;
};

class VulkanRenderer final : public Renderer {
 public:
  // for_window: made with no surface yet, for a window's surface to be
  // taken in later (adopt).
  explicit VulkanRenderer(const RendererOptions& o, bool for_window = false)
      : options_(o),
        for_window_(for_window),
        width_(o.width),
        height_(o.height),
        mono_(Atlas::Format::alpha8, o.mono_atlas_size),
        color_(Atlas::Format::rgba8, o.color_atlas_size) {}
  ~VulkanRenderer() override;

  kelm::Result<void> init();
  // The window's surface taken into a renderer made for_window; false when
  // the device or format it chose is not the one the window would have
  // been given from the start, or anything fails: the caller then makes
  // one afresh, which reports the failure.
  bool adopt(const RendererOptions& o);

  std::string device_name() const override { return device_name_; }
  bool software() const override { return software_; }
  Atlas& mono_atlas() override { return mono_; }
  Atlas& color_atlas() override { return color_; }
  void resize(int w, int h) override {
    if (w != width_ || h != height_) {
      width_ = std::max(1, w);
      height_ = std::max(1, h);
      stale_target_ = true;
    }
  }
  kelm::Result<void> draw(Scene& scene, const std::function<void(Scene&)>& build) override;
  kelm::Result<Image> read_back() override;
  void redraw_all() override { force_full_ = true; }
  FrameStats last_frame() const override { return last_; }

 private:
  kelm::Result<void> create_instance();
  struct DeviceChoice {
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    std::string name;
    bool software = false;
  };
  DeviceChoice choose_device();
  VkFormat surface_format();
  kelm::Result<void> pick_device();
  kelm::Result<void> create_device(bool with_swapchain);
  kelm::Result<void> create_pipelines();
  kelm::Result<void> create_target();
  void destroy_target();
  kelm::Result<uint32_t> memory_type(uint32_t bits, VkMemoryPropertyFlags flags);
  kelm::Result<void> make_buffer(Buffer& b, VkDeviceSize size, VkBufferUsageFlags usage);
  void free_buffer(Buffer& b);
  kelm::Result<void> ensure_buffer(Buffer& b, VkDeviceSize size, VkBufferUsageFlags usage);
  kelm::Result<void> make_texture(Texture& t, int size, VkFormat format);
  kelm::Result<void> make_image(VkImage& image, VkDeviceMemory& memory, int w, int h, VkFormat format,
                                VkImageUsageFlags usage);
  kelm::Result<VkShaderModule> shader(const uint8_t* code, uint64_t size);
  void upload_atlas(VkCommandBuffer cmd, Atlas& atlas, Texture& tex, VkDeviceSize& staging_used);
  kelm::Result<void> record_and_submit(const Scene& scene, uint32_t image_index, const DamageTracker::Damage& damage);

  RendererOptions options_;
  bool for_window_ = false;
  int width_, height_;
  bool stale_target_ = false;
  Atlas mono_, color_;
  std::string device_name_;
  bool software_ = false;

  VkInstance instance_ = VK_NULL_HANDLE;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  uint32_t queue_family_ = 0;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer cmd_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  VkSemaphore acquired_ = VK_NULL_HANDLE, rendered_ = VK_NULL_HANDLE;

  VkFormat format_ = VK_FORMAT_R8G8B8A8_UNORM;
  VkRenderPass render_pass_ = VK_NULL_HANDLE, load_pass_ = VK_NULL_HANDLE, direct_pass_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline quad_pipeline_ = VK_NULL_HANDLE, path_pipeline_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  VkDescriptorSet descriptor_set_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  Texture mono_tex_, color_tex_;

  // The target: swapchain images, or one offscreen image.
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  std::vector<VkImage> images_;
  VkImage offscreen_ = VK_NULL_HANDLE;
  VkDeviceMemory offscreen_memory_ = VK_NULL_HANDLE;
  std::vector<VkImageView> views_;
  std::vector<VkFramebuffer> framebuffers_;
  int target_w_ = 0, target_h_ = 0;
  // The last frame, kept: frames draw what changed onto it (the offscreen
  // image is its own), then it is copied into the swapchain image.
  VkImage kept_ = VK_NULL_HANDLE;
  VkDeviceMemory kept_memory_ = VK_NULL_HANDLE;
  VkImageView kept_view_ = VK_NULL_HANDLE;
  VkFramebuffer kept_fb_ = VK_NULL_HANDLE;
  bool keeps_frame_ = false, force_full_ = false;
  bool present_regions_ = false;  // VK_KHR_incremental_present is on
  // A software device puts what it drew into the window itself, the
  // damaged rectangles alone, where the window's pixels are 32-bit
  // little-endian RGB: the window system's swapchain would send the whole
  // image over the connection every frame.
  xcb_connection_t* put_conn_ = nullptr;
  xcb_window_t put_window_ = 0;
  xcb_gcontext_t put_gc_ = 0;
  uint8_t put_depth_ = 0;
  bool direct_put_possible();
  kelm::Result<void> put_damage(const std::vector<VkRect2D>& rects);
  void put_over_connection(const std::vector<VkRect2D>& rects);
  // Where the server is on this machine, the damage goes to it through a
  // shared segment rather than the connection, which copies every byte
  // into the kernel and out again. Where the device can take host memory,
  // the segment is put_'s memory itself, so that the frame is copied once.
  bool shm_offered_ = false;
  xcb_shm_seg_t shm_seg_ = 0;
  void* shm_addr_ = nullptr;
  size_t shm_size_ = 0;
  bool put_in_segment_ = false;
  // Answered once the server has read the segment: the next frame writes
  // into it only then.
  std::optional<xcb_get_input_focus_cookie_t> put_read_;
  bool host_memory_ = false;  // VK_EXT_external_memory_host is on
  PFN_vkGetMemoryHostPointerPropertiesEXT host_pointer_properties_ = nullptr;
  kelm::Result<void> ensure_put_buffer(VkDeviceSize size);
  bool attach_segment(size_t size);
  bool import_segment();
  void release_segment();
  void wait_put_read();
  DamageTracker damage_;
  FrameStats last_{};
  std::vector<uint8_t> hidden_;  // per instance of the frame being recorded

  Buffer instances_, vertices_, staging_, readback_, put_;
};

VulkanRenderer::~VulkanRenderer() {
  if (device_) {
    vkDeviceWaitIdle(device_);
    destroy_target();
    if (swapchain_) vkDestroySwapchainKHR(device_, swapchain_, nullptr);
    free_buffer(instances_);
    free_buffer(vertices_);
    free_buffer(staging_);
    free_buffer(readback_);
    wait_put_read();
    free_buffer(put_);
    release_segment();
    for (Texture* t : {&mono_tex_, &color_tex_}) {
      if (t->view) vkDestroyImageView(device_, t->view, nullptr);
      if (t->image) vkDestroyImage(device_, t->image, nullptr);
      if (t->memory) vkFreeMemory(device_, t->memory, nullptr);
    }
    if (sampler_) vkDestroySampler(device_, sampler_, nullptr);
    if (descriptor_pool_) vkDestroyDescriptorPool(device_, descriptor_pool_, nullptr);
    if (quad_pipeline_) vkDestroyPipeline(device_, quad_pipeline_, nullptr);
    if (path_pipeline_) vkDestroyPipeline(device_, path_pipeline_, nullptr);
    if (pipeline_layout_) vkDestroyPipelineLayout(device_, pipeline_layout_, nullptr);
    if (set_layout_) vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
    for (VkRenderPass rp : {render_pass_, load_pass_, direct_pass_})
      if (rp) vkDestroyRenderPass(device_, rp, nullptr);
    if (fence_) vkDestroyFence(device_, fence_, nullptr);
    if (acquired_) vkDestroySemaphore(device_, acquired_, nullptr);
    if (rendered_) vkDestroySemaphore(device_, rendered_, nullptr);
    if (pool_) vkDestroyCommandPool(device_, pool_, nullptr);
    vkDestroyDevice(device_, nullptr);
  }
  if (surface_) vkDestroySurfaceKHR(instance_, surface_, nullptr);
  if (instance_) vkDestroyInstance(instance_, nullptr);
  if (put_gc_) xcb_free_gc(put_conn_, put_gc_);
  if (put_conn_) xcb_flush(put_conn_);
}

// Once a process: the window is drawn all the same, only at a higher cost.
// Without a cause, the server offers or takes no memory of ours; with one,
// the memory could not be made here.
void log_put_over_connection(const char* cause = nullptr) {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  if (cause)
    std::fprintf(stderr, "no memory could be made to share with the window system: %s: frames go over its connection\n",
                 cause);
  else
    std::fprintf(stderr, "the window system shares no memory with this program: frames go over its connection\n");
}

// The software rasteriser starts a thread per core and wakes every one of
// them for each frame, however small its damage: a pulsing dot then costs
// several per cent of a core in wake-ups alone. Two rasterise a full frame
// about as fast as four on a busy machine, and a small frame wakes half as
// many. A value the user set stands; a GPU driver never reads it. Set on
// the caller's thread before any renderer thread starts: setenv beside a
// thread reading the environment is a race.
void limit_software_threads() { ::setenv("LP_NUM_THREADS", "2", 0); }

kelm::Result<void> VulkanRenderer::create_instance() {
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "varlith-terminal";
  app.apiVersion = VK_API_VERSION_1_1;
  std::vector<const char*> ext;
  if (options_.surface || for_window_) ext = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XCB_SURFACE_EXTENSION_NAME};
  VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pApplicationInfo = &app;
  ci.enabledExtensionCount = uint32_t(ext.size());
  ci.ppEnabledExtensionNames = ext.data();
  VK_TRY(vkCreateInstance(&ci, nullptr, &instance_), "create instance");
  if (options_.surface) {
    VkXcbSurfaceCreateInfoKHR si{VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR};
    si.connection = static_cast<xcb_connection_t*>(options_.surface->xcb_connection);
    si.window = options_.surface->xcb_window;
    VK_TRY(vkCreateXcbSurfaceKHR(instance_, &si, nullptr, &surface_), "create xcb surface");
  }
  return {};
}

VulkanRenderer::DeviceChoice VulkanRenderer::choose_device() {
  uint32_t n = 0;
  vkEnumeratePhysicalDevices(instance_, &n, nullptr);
  std::vector<VkPhysicalDevice> devices(n);
  vkEnumeratePhysicalDevices(instance_, &n, devices.data());
  // A hardware device when there is one, else the software rasteriser.
  DeviceChoice best;
  int best_rank = -1;
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(d, &p);
    uint32_t qn = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(d, &qn, nullptr);
    std::vector<VkQueueFamilyProperties> qs(qn);
    vkGetPhysicalDeviceQueueFamilyProperties(d, &qn, qs.data());
    for (uint32_t q = 0; q < qn; q++) {
      if (!(qs[q].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
      if (surface_) {
        VkBool32 ok = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(d, q, surface_, &ok);
        if (!ok) continue;
      }
      int rank = p.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? 4
                 : p.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 3
                 : p.deviceType == VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU    ? 2
                 : p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU            ? 1
                                                                          : 0;
      if (rank > best_rank) {
        best_rank = rank;
        best = {d, q, p.deviceName, p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU};
      }
      break;
    }
  }
  return best;
}

VkFormat VulkanRenderer::surface_format() {
  uint32_t fn = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(physical_, surface_, &fn, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(fn);
  vkGetPhysicalDeviceSurfaceFormatsKHR(physical_, surface_, &fn, formats.data());
  // Colours are blended as they are given (no sRGB conversion), so a UNORM format.
  VkFormat format = formats.empty() ? VK_FORMAT_B8G8R8A8_UNORM : formats[0].format;
  for (auto& f : formats)
    if (f.format == VK_FORMAT_B8G8R8A8_UNORM || f.format == VK_FORMAT_R8G8B8A8_UNORM) format = f.format;
  return format;
}

kelm::Result<void> VulkanRenderer::pick_device() {
  DeviceChoice chosen = choose_device();
  if (!chosen.physical) return kelm::fail("vulkan: no device can draw here");
  physical_ = chosen.physical;
  queue_family_ = chosen.queue_family;
  device_name_ = chosen.name;
  software_ = chosen.software;
  if (surface_ && software_ && direct_put_possible()) {
    // Drawn offscreen from here on, as for a test, then put.
    vkDestroySurfaceKHR(instance_, surface_, nullptr);
    surface_ = VK_NULL_HANDLE;
    format_ = VK_FORMAT_B8G8R8A8_UNORM;
  }
  // Made for a window before it has one, the device can present whatever
  // becomes of the window; the format is the one a software device puts
  // into the window itself, and adopt checks it.
  if (for_window_) format_ = VK_FORMAT_B8G8R8A8_UNORM;
  if (auto r = create_device(surface_ || for_window_); !r) return r;
  if (surface_) format_ = surface_format();
  return {};
}

kelm::Result<void> VulkanRenderer::create_device(bool with_swapchain) {
  float prio = 1;
  VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qi.queueFamilyIndex = queue_family_;
  qi.queueCount = 1;
  qi.pQueuePriorities = &prio;
  std::vector<const char*> device_ext;
  uint32_t en = 0;
  vkEnumerateDeviceExtensionProperties(physical_, nullptr, &en, nullptr);
  std::vector<VkExtensionProperties> offered(en);
  vkEnumerateDeviceExtensionProperties(physical_, nullptr, &en, offered.data());
  auto offers = [&](const char* name) {
    return std::any_of(offered.begin(), offered.end(),
                       [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
  };
  if (with_swapchain) {
    device_ext.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    // Where the device offers it, a present says which rectangles changed,
    // so that the window system copies those alone.
    present_regions_ = offers(VK_KHR_INCREMENTAL_PRESENT_EXTENSION_NAME);
    if (present_regions_) device_ext.push_back(VK_KHR_INCREMENTAL_PRESENT_EXTENSION_NAME);
  }
  // A device that may put its frames into a window copies them into the
  // segment it shares with the server, where it can take that memory.
  if (software_ && (put_conn_ || for_window_) && offers(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME)) {
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props.pNext = &host;
    vkGetPhysicalDeviceProperties2(physical_, &props);
    // A segment starts on a page and is a whole number of pages long.
    host_memory_ = host.minImportedHostPointerAlignment <= VkDeviceSize(sysconf(_SC_PAGESIZE));
    if (host_memory_) device_ext.push_back(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
  }
  VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  di.queueCreateInfoCount = 1;
  di.pQueueCreateInfos = &qi;
  di.enabledExtensionCount = uint32_t(device_ext.size());
  di.ppEnabledExtensionNames = device_ext.data();
  VK_TRY(vkCreateDevice(physical_, &di, nullptr, &device_), "create device");
  vkGetDeviceQueue(device_, queue_family_, 0, &queue_);
  if (host_memory_) {
    host_pointer_properties_ = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
        vkGetDeviceProcAddr(device_, "vkGetMemoryHostPointerPropertiesEXT"));
    host_memory_ = host_pointer_properties_ != nullptr;
  }

  VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = queue_family_;
  VK_TRY(vkCreateCommandPool(device_, &pi, nullptr, &pool_), "create command pool");
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = pool_;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VK_TRY(vkAllocateCommandBuffers(device_, &ai, &cmd_), "allocate command buffer");
  VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VK_TRY(vkCreateFence(device_, &fi, nullptr, &fence_), "create fence");
  VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  VK_TRY(vkCreateSemaphore(device_, &si, nullptr, &acquired_), "create semaphore");
  VK_TRY(vkCreateSemaphore(device_, &si, nullptr, &rendered_), "create semaphore");
  return {};
}

kelm::Result<uint32_t> VulkanRenderer::memory_type(uint32_t bits, VkMemoryPropertyFlags flags) {
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(physical_, &mp);
  for (uint32_t i = 0; i < mp.memoryTypeCount; i++)
    if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & flags) == flags) return i;
  return kelm::fail("vulkan: no suitable memory type");
}

kelm::Result<void> VulkanRenderer::make_buffer(Buffer& b, VkDeviceSize size, VkBufferUsageFlags usage) {
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = size;
  bi.usage = usage;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VK_TRY(vkCreateBuffer(device_, &bi, nullptr, &b.buffer), "create buffer");
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device_, b.buffer, &req);
  auto type = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  if (!type) return kelm::fail(type.error());
  VkMemoryAllocateInfo mi{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mi.allocationSize = req.size;
  mi.memoryTypeIndex = *type;
  VK_TRY(vkAllocateMemory(device_, &mi, nullptr, &b.memory), "allocate buffer memory");
  VK_TRY(vkBindBufferMemory(device_, b.buffer, b.memory, 0), "bind buffer memory");
  VK_TRY(vkMapMemory(device_, b.memory, 0, size, 0, &b.mapped), "map buffer");
  b.size = size;
  return {};
}

void VulkanRenderer::free_buffer(Buffer& b) {
  if (b.buffer) vkDestroyBuffer(device_, b.buffer, nullptr);
  if (b.memory) vkFreeMemory(device_, b.memory, nullptr);
  b = {};
}

// What a buffer that must hold size is made as: grown in doubling steps,
// so that a size that creeps up remakes it only a few times.
VkDeviceSize grown_size(VkDeviceSize size) {
  VkDeviceSize n = 64 * 1024;
  while (n < size) n *= 2;
  return n;
}

kelm::Result<void> VulkanRenderer::ensure_buffer(Buffer& b, VkDeviceSize size, VkBufferUsageFlags usage) {
  if (b.size >= size && b.buffer) return {};
  free_buffer(b);
  return make_buffer(b, grown_size(size), usage);
}

kelm::Result<void> VulkanRenderer::make_image(VkImage& image, VkDeviceMemory& memory, int w, int h, VkFormat format,
                                              VkImageUsageFlags usage) {
  VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = format;
  ii.extent = {uint32_t(w), uint32_t(h), 1};
  ii.mipLevels = 1;
  ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = usage;
  ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VK_TRY(vkCreateImage(device_, &ii, nullptr, &image), "create image");
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(device_, image, &req);
  auto type = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!type) type = memory_type(req.memoryTypeBits, 0);
  if (!type) return kelm::fail(type.error());
  VkMemoryAllocateInfo mi{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mi.allocationSize = req.size;
  mi.memoryTypeIndex = *type;
  VK_TRY(vkAllocateMemory(device_, &mi, nullptr, &memory), "allocate image memory");
  VK_TRY(vkBindImageMemory(device_, image, memory, 0), "bind image memory");
  return {};
}

kelm::Result<void> VulkanRenderer::make_texture(Texture& t, int size, VkFormat format) {
  if (auto r = make_image(t.image, t.memory, size, size, format, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
      !r)
    return r;
  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = t.image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VK_TRY(vkCreateImageView(device_, &vi, nullptr, &t.view), "create image view");
  return {};
}

kelm::Result<VkShaderModule> VulkanRenderer::shader(const uint8_t* code, uint64_t size) {
  VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  ci.codeSize = size;
  ci.pCode = reinterpret_cast<const uint32_t*>(code);
  VkShaderModule m;
  VK_TRY(vkCreateShaderModule(device_, &ci, nullptr, &m), "create shader module");
  return m;
}

bool VulkanRenderer::direct_put_possible() {
  if (options_.swapchain_always) return false;
  auto* conn = static_cast<xcb_connection_t*>(options_.surface->xcb_connection);
  const xcb_window_t window = options_.surface->xcb_window;
  const xcb_setup_t* setup = xcb_get_setup(conn);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  xcb_get_window_attributes_reply_t* attrs =
      xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr);
  xcb_get_geometry_reply_t* geo = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr);
  bool ok = attrs && geo && (geo->depth == 24 || geo->depth == 32);
  if (ok) {
    ok = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
      if (f.data->depth == geo->depth) ok = f.data->bits_per_pixel == 32;
  }
  if (ok) {
    bool rgb = false;
    for (auto sc = xcb_setup_roots_iterator(setup); sc.rem; xcb_screen_next(&sc))
      for (auto d = xcb_screen_allowed_depths_iterator(sc.data); d.rem; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
          if (v.data->visual_id == attrs->visual)
            rgb = v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xff0000 &&
                  v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
    ok = rgb;
  }
  if (ok) {
    put_conn_ = conn;
    put_window_ = window;
    put_depth_ = geo->depth;
    put_gc_ = xcb_generate_id(conn);
    xcb_create_gc(conn, put_gc_, window, 0, nullptr);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_shm_id);
    if (ext && ext->present) {
      // Segments are handed over as descriptors, which came with 1.2: a
      // segment named by its number alone may be another process's on a
      // server with numbers of its own (another machine, another IPC
      // namespace), and the window would show that memory.
      xcb_shm_query_version_reply_t* v = xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr);
      shm_offered_ = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 2));
      std::free(v);
    }
    if (!shm_offered_) log_put_over_connection();
  }
  std::free(attrs);
  std::free(geo);
  return ok;
}

// A segment of that size, attached by the server; false when it cannot be
// had (said once) or the server refuses it. A descriptor reaches only a
// server that can open it, so what it attached is this memory.
bool VulkanRenderer::attach_segment(size_t size) {
  const int fd = memfd_create("frames", MFD_CLOEXEC);
  if (fd < 0) {
    log_put_over_connection(std::strerror(errno));
    return false;
  }
  void* addr = MAP_FAILED;
  if (ftruncate(fd, off_t(size)) == 0) addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    log_put_over_connection(std::strerror(errno));
    close(fd);
    return false;
  }
  const xcb_shm_seg_t seg = xcb_generate_id(put_conn_);
  // xcb closes the descriptor once it is sent, or at once on a failed
  // connection; the mapping holds the memory on our side.
  xcb_generic_error_t* error = xcb_request_check(put_conn_, xcb_shm_attach_fd_checked(put_conn_, seg, fd, 1));
  if (error || xcb_connection_has_error(put_conn_)) {
    std::free(error);
    munmap(addr, size);
    log_put_over_connection();
    return false;
  }
  shm_seg_ = seg;
  shm_addr_ = addr;
  shm_size_ = size;
  return true;
}

// put_ made over the segment's memory; false when the device will not
// take it, and put_ is then left empty.
bool VulkanRenderer::import_segment() {
  const auto kind = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  VkExternalMemoryBufferCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
  external.handleTypes = kind;
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.pNext = &external;
  bi.size = shm_size_;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (vkCreateBuffer(device_, &bi, nullptr, &put_.buffer) != VK_SUCCESS) {
    put_ = {};
    return false;
  }
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device_, put_.buffer, &req);
  VkMemoryHostPointerPropertiesEXT host{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
  bool ok = req.size <= shm_size_ && host_pointer_properties_(device_, kind, shm_addr_, &host) == VK_SUCCESS;
  auto type = memory_type(ok ? req.memoryTypeBits & host.memoryTypeBits : 0,
                          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  ok = ok && type;
  if (ok) {
    VkImportMemoryHostPointerInfoEXT from_host{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
    from_host.handleType = kind;
    from_host.pHostPointer = shm_addr_;
    VkMemoryAllocateInfo mi{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mi.pNext = &from_host;
    mi.allocationSize = shm_size_;
    mi.memoryTypeIndex = *type;
    ok = vkAllocateMemory(device_, &mi, nullptr, &put_.memory) == VK_SUCCESS &&
         vkBindBufferMemory(device_, put_.buffer, put_.memory, 0) == VK_SUCCESS;
  }
  if (!ok) {
    free_buffer(put_);
    return false;
  }
  put_.mapped = shm_addr_;
  put_.size = shm_size_;
  return true;
}

void VulkanRenderer::release_segment() {
  if (!shm_addr_) return;
  xcb_shm_detach(put_conn_, shm_seg_);
  munmap(shm_addr_, shm_size_);
  shm_addr_ = nullptr;
  shm_size_ = 0;
  put_in_segment_ = false;
}

void VulkanRenderer::wait_put_read() {
  if (put_read_) std::free(xcb_get_input_focus_reply(put_conn_, *std::exchange(put_read_, std::nullopt), nullptr));
}

kelm::Result<void> VulkanRenderer::ensure_put_buffer(VkDeviceSize size) {
  if (put_.buffer && put_.size >= size) return {};
  wait_put_read();
  free_buffer(put_);
  release_segment();
  const VkDeviceSize n = grown_size(size);
  if (shm_offered_) {
    const VkDeviceSize page = VkDeviceSize(sysconf(_SC_PAGESIZE));
    if (attach_segment(size_t((n + page - 1) / page * page))) {
      put_in_segment_ = host_memory_ && import_segment();
      // The device cannot take it: the frame is copied into it instead.
      if (!put_in_segment_) host_memory_ = false;
      if (put_in_segment_) return {};
    } else {
      shm_offered_ = false;
    }
  }
  return make_buffer(put_, n, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
}

kelm::Result<void> VulkanRenderer::put_damage(const std::vector<VkRect2D>& rects) {
  // Each rectangle went into the buffer packed, one after the other.
  if (shm_addr_) {
    size_t at = 0;
    for (const VkRect2D& r : rects) at += size_t(r.extent.width) * r.extent.height * 4;
    if (!put_in_segment_) std::memcpy(shm_addr_, put_.mapped, at);
    at = 0;
    for (const VkRect2D& r : rects) {
      const auto w = uint16_t(r.extent.width), h = uint16_t(r.extent.height);
      xcb_shm_put_image(put_conn_, put_window_, put_gc_, w, h, 0, 0, w, h, int16_t(r.offset.x), int16_t(r.offset.y),
                        put_depth_, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, shm_seg_, uint32_t(at));
      at += size_t(w) * h * 4;
    }
    put_read_ = xcb_get_input_focus(put_conn_);
  } else {
    put_over_connection(rects);
  }
  xcb_flush(put_conn_);
  if (xcb_connection_has_error(put_conn_)) return kelm::fail("vulkan: the window system's connection failed");
  return {};
}

void VulkanRenderer::put_over_connection(const std::vector<VkRect2D>& rects) {
  // A request bigger than the server takes goes as bands of rows.
  const size_t max_bytes = size_t(xcb_get_maximum_request_length(put_conn_)) * 4 - 64;
  const auto* data = static_cast<const uint8_t*>(put_.mapped);
  size_t at = 0;
  for (const VkRect2D& r : rects) {
    const size_t row = size_t(r.extent.width) * 4;
    const uint32_t band = uint32_t(std::max<size_t>(1, max_bytes / row));
    for (uint32_t y = 0; y < r.extent.height; y += band) {
      const uint32_t h = std::min(band, r.extent.height - y);
      xcb_put_image(put_conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, put_window_, put_gc_, uint16_t(r.extent.width), uint16_t(h),
                    int16_t(r.offset.x), int16_t(r.offset.y + int32_t(y)), 0, put_depth_, uint32_t(row * h),
                    data + at + row * y);
    }
    at += row * r.extent.height;
  }
}

kelm::Result<void> VulkanRenderer::create_pipelines() {
  // Three passes that differ only in what they find and leave, so one set
  // of pipelines serves all: a full frame into the kept image, a partial
  // one onto it, and a full frame straight into a swapchain image where the
  // swapchain cannot be copied into.
  auto make_pass = [&](VkAttachmentLoadOp load, VkImageLayout from, VkImageLayout to, VkRenderPass& out) -> kelm::Result<void> {
    VkAttachmentDescription att{};
    att.format = format_;
    att.samples = VK_SAMPLE_COUNT_1_BIT;
    att.loadOp = load;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    att.initialLayout = from;
    att.finalLayout = to;
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &ref;
    VkSubpassDependency deps[2]{};
    // The last frame's copy out of the kept image ends before it is drawn
    // on; what is drawn is written before it is copied or read back.
    deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    deps[0].dstSubpass = 0;
    deps[0].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
    deps[0].srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    deps[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[1].srcSubpass = 0;
    deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    deps[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[1].dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
    deps[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    VkRenderPassCreateInfo rp{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    rp.attachmentCount = 1;
    rp.pAttachments = &att;
    rp.subpassCount = 1;
    rp.pSubpasses = &sub;
    rp.dependencyCount = 2;
    rp.pDependencies = deps;
    VK_TRY(vkCreateRenderPass(device_, &rp, nullptr, &out), "create render pass");
    return {};
  };
  constexpr VkImageLayout src = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  if (auto r = make_pass(VK_ATTACHMENT_LOAD_OP_CLEAR, VK_IMAGE_LAYOUT_UNDEFINED, src, render_pass_); !r) return r;
  if (auto r = make_pass(VK_ATTACHMENT_LOAD_OP_LOAD, src, src, load_pass_); !r) return r;
  if (surface_ || for_window_)
    if (auto r = make_pass(VK_ATTACHMENT_LOAD_OP_CLEAR, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, direct_pass_); !r)
      return r;

  VkDescriptorSetLayoutBinding bindings[2]{};
  for (uint32_t i = 0; i < 2; i++) {
    bindings[i].binding = i;
    bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  }
  VkDescriptorSetLayoutCreateInfo sl{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  sl.bindingCount = 2;
  sl.pBindings = bindings;
  VK_TRY(vkCreateDescriptorSetLayout(device_, &sl, nullptr, &set_layout_), "create set layout");
  VkPushConstantRange pc{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(Frame)};
  VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &set_layout_;
  pl.pushConstantRangeCount = 1;
  pl.pPushConstantRanges = &pc;
  VK_TRY(vkCreatePipelineLayout(device_, &pl, nullptr, &pipeline_layout_), "create pipeline layout");

  auto qv = shader(ui_shader_quad_vert, ui_shader_quad_vert_size);
  auto qf = shader(ui_shader_quad_frag, ui_shader_quad_frag_size);
  auto pv = shader(ui_shader_path_vert, ui_shader_path_vert_size);
  auto pf = shader(ui_shader_path_frag, ui_shader_path_frag_size);
  if (!qv || !qf || !pv || !pf) return kelm::fail("vulkan: cannot load the shaders");

  auto build = [&](VkShaderModule vs, VkShaderModule fs, const VkPipelineVertexInputStateCreateInfo& input,
                   VkPipeline& out) -> kelm::Result<void> {
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vs, "main", nullptr};
    stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, fs, "main", nullptr};
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = 0xf;
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = 1;
    cb.pAttachments = &blend;
    VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    ds.dynamicStateCount = 2;
    ds.pDynamicStates = dyn;
    VkGraphicsPipelineCreateInfo gp{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    gp.stageCount = 2;
    gp.pStages = stages;
    gp.pVertexInputState = &input;
    gp.pInputAssemblyState = &ia;
    gp.pViewportState = &vp;
    gp.pRasterizationState = &rs;
    gp.pMultisampleState = &ms;
    gp.pColorBlendState = &cb;
    gp.pDynamicState = &ds;
    gp.layout = pipeline_layout_;
    gp.renderPass = render_pass_;
    VK_TRY(vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &gp, nullptr, &out), "create pipeline");
    return {};
  };

  VkVertexInputBindingDescription qb{0, sizeof(Instance), VK_VERTEX_INPUT_RATE_INSTANCE};
  VkVertexInputAttributeDescription qa[9];
  for (uint32_t i = 0; i < 8; i++) qa[i] = {i, 0, VK_FORMAT_R32G32B32A32_SFLOAT, uint32_t(i * 16)};
  qa[8] = {8, 0, VK_FORMAT_R32G32B32A32_UINT, uint32_t(offsetof(Instance, meta))};
  VkPipelineVertexInputStateCreateInfo qi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  qi.vertexBindingDescriptionCount = 1;
  qi.pVertexBindingDescriptions = &qb;
  qi.vertexAttributeDescriptionCount = 9;
  qi.pVertexAttributeDescriptions = qa;

  VkVertexInputBindingDescription pb{0, sizeof(PathVertex), VK_VERTEX_INPUT_RATE_VERTEX};
  VkVertexInputAttributeDescription pa[3] = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, uint32_t(offsetof(PathVertex, x))},
      {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, uint32_t(offsetof(PathVertex, r))},
      {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, uint32_t(offsetof(PathVertex, clip))},
  };
  VkPipelineVertexInputStateCreateInfo pin{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  pin.vertexBindingDescriptionCount = 1;
  pin.pVertexBindingDescriptions = &pb;
  pin.vertexAttributeDescriptionCount = 3;
  pin.pVertexAttributeDescriptions = pa;

  auto r1 = build(*qv, *qf, qi, quad_pipeline_);
  auto r2 = build(*pv, *pf, pin, path_pipeline_);
  for (VkShaderModule m : {*qv, *qf, *pv, *pf}) vkDestroyShaderModule(device_, m, nullptr);
  if (!r1) return r1;
  if (!r2) return r2;

  if (auto r = make_texture(mono_tex_, mono_.size(), VK_FORMAT_R8_UNORM); !r) return r;
  if (auto r = make_texture(color_tex_, color_.size(), VK_FORMAT_R8G8B8A8_UNORM); !r) return r;
  VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  si.magFilter = VK_FILTER_NEAREST;
  si.minFilter = VK_FILTER_NEAREST;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  VK_TRY(vkCreateSampler(device_, &si, nullptr, &sampler_), "create sampler");
  VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2};
  VkDescriptorPoolCreateInfo dp{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  dp.maxSets = 1;
  dp.poolSizeCount = 1;
  dp.pPoolSizes = &ps;
  VK_TRY(vkCreateDescriptorPool(device_, &dp, nullptr, &descriptor_pool_), "create descriptor pool");
  VkDescriptorSetAllocateInfo da{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  da.descriptorPool = descriptor_pool_;
  da.descriptorSetCount = 1;
  da.pSetLayouts = &set_layout_;
  VK_TRY(vkAllocateDescriptorSets(device_, &da, &descriptor_set_), "allocate descriptor set");
  VkDescriptorImageInfo infos[2] = {{sampler_, mono_tex_.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                    {sampler_, color_tex_.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
  VkWriteDescriptorSet w[2]{};
  for (uint32_t i = 0; i < 2; i++) {
    w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w[i].dstSet = descriptor_set_;
    w[i].dstBinding = i;
    w[i].descriptorCount = 1;
    w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w[i].pImageInfo = &infos[i];
  }
  vkUpdateDescriptorSets(device_, 2, w, 0, nullptr);
  mono_.clear();
  color_.clear();
  return {};
}

void VulkanRenderer::destroy_target() {
  for (VkFramebuffer f : framebuffers_) vkDestroyFramebuffer(device_, f, nullptr);
  for (VkImageView v : views_) vkDestroyImageView(device_, v, nullptr);
  framebuffers_.clear();
  views_.clear();
  images_.clear();
  if (kept_fb_) vkDestroyFramebuffer(device_, kept_fb_, nullptr);
  if (kept_view_) vkDestroyImageView(device_, kept_view_, nullptr);
  if (kept_) vkDestroyImage(device_, kept_, nullptr);
  if (kept_memory_) vkFreeMemory(device_, kept_memory_, nullptr);
  kept_fb_ = VK_NULL_HANDLE;
  kept_view_ = VK_NULL_HANDLE;
  kept_ = VK_NULL_HANDLE;
  kept_memory_ = VK_NULL_HANDLE;
  damage_.invalidate();
  if (offscreen_) vkDestroyImage(device_, offscreen_, nullptr);
  if (offscreen_memory_) vkFreeMemory(device_, offscreen_memory_, nullptr);
  offscreen_ = VK_NULL_HANDLE;
  offscreen_memory_ = VK_NULL_HANDLE;
}

kelm::Result<void> VulkanRenderer::create_target() {
  vkDeviceWaitIdle(device_);
  destroy_target();
  VkExtent2D extent{uint32_t(width_), uint32_t(height_)};
  if (surface_) {
    VkSurfaceCapabilitiesKHR caps;
    VK_TRY(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_, surface_, &caps), "surface capabilities");
    if (caps.currentExtent.width != UINT32_MAX) extent = caps.currentExtent;
    extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
    extent.height = std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
    if (extent.width == 0 || extent.height == 0) {
      // A minimised window has no area: nothing to draw until it has again.
      target_w_ = target_h_ = 0;
      stale_target_ = true;
      return {};
    }
    uint32_t count = std::max(caps.minImageCount, 2u);
    if (caps.maxImageCount) count = std::min(count, caps.maxImageCount);
    VkSwapchainCreateInfoKHR sc{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    sc.surface = surface_;
    sc.minImageCount = count;
    sc.imageFormat = format_;
    sc.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    sc.imageExtent = extent;
    sc.imageArrayLayers = 1;
    keeps_frame_ = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) != 0;
    sc.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | (keeps_frame_ ? VK_IMAGE_USAGE_TRANSFER_DST_BIT : 0);
    sc.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    sc.preTransform = caps.currentTransform;
    sc.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                            : VkCompositeAlphaFlagBitsKHR(caps.supportedCompositeAlpha & -caps.supportedCompositeAlpha);
    sc.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    sc.clipped = VK_TRUE;
    VkSwapchainKHR old = swapchain_;
    sc.oldSwapchain = old;
    VK_TRY(vkCreateSwapchainKHR(device_, &sc, nullptr, &swapchain_), "create swapchain");
    if (old) vkDestroySwapchainKHR(device_, old, nullptr);
    uint32_t n = 0;
    vkGetSwapchainImagesKHR(device_, swapchain_, &n, nullptr);
    images_.resize(n);
    vkGetSwapchainImagesKHR(device_, swapchain_, &n, images_.data());
  } else {
    if (auto r = make_image(offscreen_, offscreen_memory_, int(extent.width), int(extent.height), format_,
                            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        !r)
      return r;
    images_ = {offscreen_};
    keeps_frame_ = true;
  }
  for (VkImage img : images_) {
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format_;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view;
    VK_TRY(vkCreateImageView(device_, &vi, nullptr, &view), "create image view");
    views_.push_back(view);
    VkFramebufferCreateInfo fi{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fi.renderPass = render_pass_;
    fi.attachmentCount = 1;
    fi.pAttachments = &view;
    fi.width = extent.width;
    fi.height = extent.height;
    fi.layers = 1;
    VkFramebuffer fb;
    VK_TRY(vkCreateFramebuffer(device_, &fi, nullptr, &fb), "create framebuffer");
    framebuffers_.push_back(fb);
  }
  if (surface_ && keeps_frame_) {
    if (auto r = make_image(kept_, kept_memory_, int(extent.width), int(extent.height), format_,
                            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        !r)
      return r;
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = kept_;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format_;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VK_TRY(vkCreateImageView(device_, &vi, nullptr, &kept_view_), "create image view");
    VkFramebufferCreateInfo fi{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fi.renderPass = render_pass_;
    fi.attachmentCount = 1;
    fi.pAttachments = &kept_view_;
    fi.width = extent.width;
    fi.height = extent.height;
    fi.layers = 1;
    VK_TRY(vkCreateFramebuffer(device_, &fi, nullptr, &kept_fb_), "create framebuffer");
  }
  target_w_ = int(extent.width);
  target_h_ = int(extent.height);
  stale_target_ = false;
  damage_.invalidate();
  return {};
}

kelm::Result<void> VulkanRenderer::init() {
  if (auto r = create_instance(); !r) return r;
  if (auto r = pick_device(); !r) return r;
  if (auto r = create_pipelines(); !r) return r;
  return create_target();
}

bool VulkanRenderer::adopt(const RendererOptions& o) {
  if (o.mono_atlas_size != options_.mono_atlas_size || o.color_atlas_size != options_.color_atlas_size) return false;
  options_ = o;
  width_ = o.width;
  height_ = o.height;
  VkXcbSurfaceCreateInfoKHR si{VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR};
  si.connection = static_cast<xcb_connection_t*>(o.surface->xcb_connection);
  si.window = o.surface->xcb_window;
  if (vkCreateXcbSurfaceKHR(instance_, &si, nullptr, &surface_) != VK_SUCCESS) {
    surface_ = VK_NULL_HANDLE;
    return false;
  }
  // The device and queue the window would have been given from the start.
  DeviceChoice chosen = choose_device();
  if (chosen.physical != physical_ || chosen.queue_family != queue_family_) return false;
  if (software_ && direct_put_possible()) {
    vkDestroySurfaceKHR(instance_, surface_, nullptr);
    surface_ = VK_NULL_HANDLE;
  } else if (surface_format() != format_) {
    return false;  // the render passes and pipelines are of another format
  }
  // The small offscreen target goes; the window's is made.
  last_ = {};
  return bool(create_target());
}

void VulkanRenderer::upload_atlas(VkCommandBuffer cmd, Atlas& atlas, Texture& tex, VkDeviceSize& staging_used) {
  Atlas::Dirty d = atlas.take_dirty();
  auto barrier = [&](VkImageLayout from, VkImageLayout to, VkAccessFlags src, VkAccessFlags dst,
                     VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.oldLayout = from;
    b.newLayout = to;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = tex.image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
  };
  if (d.empty() && tex.initialized) return;
  barrier(tex.initialized ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED,
          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
          VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
  if (!d.empty()) {
    // Rows the image never had are copied from the atlas with the dirty
    // ones (zero where nothing was drawn), instead of clearing the whole
    // image first: a new image then costs only the rows its sprites use,
    // not a pass over its size (5 MB at the start, on a software device).
    const int y0 = std::min(d.y0, tex.defined);
    size_t row = size_t(atlas.size()) * atlas.bytes_per_pixel();
    size_t bytes = row * size_t(d.y1 - y0);
    std::memcpy(static_cast<uint8_t*>(staging_.mapped) + staging_used, atlas.pixels().data() + row * size_t(y0), bytes);
    VkBufferImageCopy copy{};
    copy.bufferOffset = staging_used;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageOffset = {0, y0, 0};
    copy.imageExtent = {uint32_t(atlas.size()), uint32_t(d.y1 - y0), 1};
    vkCmdCopyBufferToImage(cmd, staging_.buffer, tex.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    staging_used += (bytes + 15) & ~VkDeviceSize(15);
    tex.defined = std::max(tex.defined, d.y1);
  }
  barrier(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
          VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
  tex.initialized = true;
}

namespace {

bool zero(const float* v) { return v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0; }

// A square-cornered quad whose fill and border (if any) are opaque: every
// pixel wholly inside its bounds and its clip takes its colours alone.
bool opaque_quad(const Instance& q) {
  return q.meta[0] == uint32_t(InstanceKind::quad) && q.color[3] == 1.0f && zero(q.radii) &&
         (zero(q.border) || q.border_color[3] == 1.0f);
}

// One of those without a border over every pixel of a target of w x h
// device pixels, its clip too.
bool fills_target(const Instance& q, int w, int h) {
  auto covers = [&](const float* r) { return r[0] <= 0 && r[1] <= 0 && r[0] + r[2] >= float(w) && r[1] + r[3] >= float(h); };
  return opaque_quad(q) && zero(q.border) && covers(q.bounds) && covers(q.clip);
}

// Device pixels, x0 and y0 inclusive, x1 and y1 exclusive.
struct PixelBox {
  float x0, y0, x1, y1;
  float area() const { return std::max(0.0f, x1 - x0) * std::max(0.0f, y1 - y0); }
};
// The pixels a primitive may touch: its bounds within its clip, rounded out.
PixelBox touched(const Instance& q) {
  return {std::floor(std::max(q.bounds[0], q.clip[0])), std::floor(std::max(q.bounds[1], q.clip[1])),
          std::ceil(std::min(q.bounds[0] + q.bounds[2], q.clip[0] + q.clip[2])),
          std::ceil(std::min(q.bounds[1] + q.bounds[3], q.clip[1] + q.clip[3]))};
}
// The pixels an opaque quad paints whole: rounded in, as its edges'
// smoothing leaves a pixel it only partly covers partly transparent.
PixelBox painted(const Instance& q) {
  return {std::ceil(std::max(q.bounds[0], q.clip[0])), std::ceil(std::max(q.bounds[1], q.clip[1])),
          std::floor(std::min(q.bounds[0] + q.bounds[2], q.clip[0] + q.clip[2])),
          std::floor(std::min(q.bounds[1] + q.bounds[3], q.clip[1] + q.clip[3]))};
}

// Marks the primitives that a later opaque quad paints over whole (a
// panel's background under the same panel's own): drawing them would shade
// their pixels for nothing, which on the software rasteriser is most of a
// frame's cost. Only large quads are looked for, and a few of them.
void mark_hidden(std::span<const Instance> inst, std::vector<uint8_t>& hidden) {
  constexpr size_t kMostCovers = 8;
  constexpr float kLeastCover = 64 * 64;
  hidden.assign(inst.size(), 0);
  PixelBox covers[kMostCovers];
  size_t n = 0;
  for (size_t i = inst.size(); i-- > 0;) {
    PixelBox t = touched(inst[i]);
    for (size_t c = 0; c < n && !hidden[i]; c++)
      hidden[i] = t.x0 >= covers[c].x0 && t.y0 >= covers[c].y0 && t.x1 <= covers[c].x1 && t.y1 <= covers[c].y1;
    if (hidden[i] || n == kMostCovers || !opaque_quad(inst[i])) continue;
    if (PixelBox p = painted(inst[i]); p.area() >= kLeastCover) covers[n++] = p;
  }
}

}  // namespace

kelm::Result<void> VulkanRenderer::record_and_submit(const Scene& scene, uint32_t image_index,
                                                     const DamageTracker::Damage& damage) {
  // Drawn into the kept image: the whole of it, or only the damaged
  // rectangles on top of the last frame, with only the primitives that may
  // touch them. Without one, straight into the swapchain image, whole.
  const bool partial = keeps_frame_ && !damage.full;
  DrawList within;
  if (partial) within = primitives_within(scene, damage.rects);
  std::span<const Instance> inst = partial ? std::span<const Instance>(within.instances) : scene.instances();
  std::span<const PathVertex> verts = partial ? std::span<const PathVertex>(within.vertices) : scene.path_vertices();
  std::span<const Batch> batches = partial ? std::span<const Batch>(within.batches) : scene.batches();
  if (auto r = ensure_buffer(instances_, std::max<size_t>(inst.size_bytes(), 1), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT); !r)
    return r;
  if (auto r = ensure_buffer(vertices_, std::max<size_t>(verts.size_bytes(), 1), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT); !r)
    return r;
  if (!inst.empty()) std::memcpy(instances_.mapped, inst.data(), inst.size_bytes());
  if (!verts.empty()) std::memcpy(vertices_.mapped, verts.data(), verts.size_bytes());
  VkDeviceSize staging_need = VkDeviceSize(mono_.pixels().size() + color_.pixels().size() + 32);
  if (auto r = ensure_buffer(staging_, staging_need, VK_BUFFER_USAGE_TRANSFER_SRC_BIT); !r) return r;

  vkResetCommandBuffer(cmd_, 0);
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  VK_TRY(vkBeginCommandBuffer(cmd_, &bi), "begin command buffer");
  VkDeviceSize staging_used = 0;
  upload_atlas(cmd_, mono_, mono_tex_, staging_used);
  upload_atlas(cmd_, color_, color_tex_, staging_used);

  std::vector<VkRect2D> scissors;
  if (partial)
    for (const PixelRect& r : damage.rects) scissors.push_back({{r.x, r.y}, {uint32_t(r.w), uint32_t(r.h)}});
  else
    scissors.push_back({{0, 0}, {uint32_t(target_w_), uint32_t(target_h_)}});
  VkRect2D area = scissors.front();
  for (const VkRect2D& r : scissors) {
    int x1 = std::max(area.offset.x + int(area.extent.width), r.offset.x + int(r.extent.width));
    int y1 = std::max(area.offset.y + int(area.extent.height), r.offset.y + int(r.extent.height));
    area.offset.x = std::min(area.offset.x, r.offset.x);
    area.offset.y = std::min(area.offset.y, r.offset.y);
    area.extent = {uint32_t(x1 - area.offset.x), uint32_t(y1 - area.offset.y)};
  }
  // A first primitive that paints the whole target one opaque colour (a
  // window's background) is the pass's clear instead: the software
  // rasteriser shades every pixel of the frame once less, a GPU skips a
  // full-screen blend. What it would have drawn is the clear exactly.
  Color c = scene.clear_color;
  bool background_is_clear = !batches.empty() && batches.front().kind == Batch::instances &&
                             batches.front().first == 0 && batches.front().count > 0 &&
                             fills_target(inst[0], target_w_, target_h_);
  if (background_is_clear) c = {inst[0].color[0], inst[0].color[1], inst[0].color[2], 1};
  mark_hidden(inst, hidden_);
  VkClearValue clear{};
  clear.color = {{c.r * c.a, c.g * c.a, c.b * c.a, c.a}};
  VkRenderPassBeginInfo rb{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  rb.renderPass = partial ? load_pass_ : keeps_frame_ ? render_pass_ : direct_pass_;
  rb.framebuffer = !keeps_frame_ ? framebuffers_[image_index] : surface_ ? kept_fb_ : framebuffers_[0];
  rb.renderArea = area;
  rb.clearValueCount = partial ? 0 : 1;
  rb.pClearValues = partial ? nullptr : &clear;
  vkCmdBeginRenderPass(cmd_, &rb, VK_SUBPASS_CONTENTS_INLINE);
  if (partial) {
    // What the clear would have laid under the scene.
    VkClearAttachment ca{VK_IMAGE_ASPECT_COLOR_BIT, 0, clear};
    std::vector<VkClearRect> rects;
    for (const VkRect2D& r : scissors) rects.push_back({r, 0, 1});
    vkCmdClearAttachments(cmd_, 1, &ca, uint32_t(rects.size()), rects.data());
  }
  VkViewport vp{0, 0, float(target_w_), float(target_h_), 0, 1};
  vkCmdSetViewport(cmd_, 0, 1, &vp);
  Frame frame{{float(target_w_), float(target_h_)}, {float(mono_.size()), float(mono_.size())},
              {float(color_.size()), float(color_.size())}};
  vkCmdPushConstants(cmd_, pipeline_layout_, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof frame,
                     &frame);
  vkCmdBindDescriptorSets(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_, 0, 1, &descriptor_set_, 0, nullptr);
  VkDeviceSize zero = 0;
  int bound = -1;
  for (const VkRect2D& sc : scissors) {
    vkCmdSetScissor(cmd_, 0, 1, &sc);
    for (const Batch& b : batches) {
      if (b.kind == Batch::instances) {
        if (bound != 0) {
          vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, quad_pipeline_);
          vkCmdBindVertexBuffers(cmd_, 0, 1, &instances_.buffer, &zero);
          bound = 0;
        }
        // Runs of the batch that show: the background drawn as the clear
        // and what a later opaque quad paints over are left out.
        uint32_t from = b.first + (background_is_clear && &b == &batches.front() ? 1 : 0), end = b.first + b.count;
        while (from < end) {
          while (from < end && hidden_[from]) from++;
          uint32_t to = from;
          while (to < end && !hidden_[to]) to++;
          if (to > from) vkCmdDraw(cmd_, 6, to - from, 0, from);
          from = to;
        }
      } else {
        if (bound != 1) {
          vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, path_pipeline_);
          vkCmdBindVertexBuffers(cmd_, 0, 1, &vertices_.buffer, &zero);
          bound = 1;
        }
        vkCmdDraw(cmd_, b.count, 1, b.first, 0);
      }
    }
  }
  vkCmdEndRenderPass(cmd_);
  if (surface_ && keeps_frame_) {
    auto to = [&](VkImageLayout from, VkImageLayout layout, VkAccessFlags src, VkAccessFlags dst, VkPipelineStageFlags src_stage,
                  VkPipelineStageFlags dst_stage) {
      VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      b.oldLayout = from;
      b.newLayout = layout;
      b.srcAccessMask = src;
      b.dstAccessMask = dst;
      b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.image = images_[image_index];
      b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCmdPipelineBarrier(cmd_, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
    };
    to(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkImageCopy copy{};
    copy.srcSubresource = copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.extent = {uint32_t(target_w_), uint32_t(target_h_), 1};
    vkCmdCopyImage(cmd_, kept_, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, images_[image_index],
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    to(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_ACCESS_TRANSFER_WRITE_BIT, 0,
       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
  }
  if (put_conn_) {
    VkDeviceSize bytes = 0;
    for (const VkRect2D& r : scissors) bytes += VkDeviceSize(r.extent.width) * r.extent.height * 4;
    if (auto r = ensure_put_buffer(bytes); !r) return r;
    std::vector<VkBufferImageCopy> copies;
    VkDeviceSize at = 0;
    for (const VkRect2D& r : scissors) {
      VkBufferImageCopy c{};
      c.bufferOffset = at;
      c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      c.imageOffset = {r.offset.x, r.offset.y, 0};
      c.imageExtent = {r.extent.width, r.extent.height, 1};
      copies.push_back(c);
      at += VkDeviceSize(r.extent.width) * r.extent.height * 4;
    }
    vkCmdCopyImageToBuffer(cmd_, offscreen_, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, put_.buffer, uint32_t(copies.size()),
                           copies.data());
  }
  VK_TRY(vkEndCommandBuffer(cmd_), "end command buffer");
  last_ = {!partial, partial ? damage.pixels() : (long long)target_w_ * target_h_, inst.size() + verts.size() / 3};

  VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd_;
  if (surface_) {
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &acquired_;
    si.pWaitDstStageMask = &wait_stage;
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &rendered_;
  }
  vkResetFences(device_, 1, &fence_);
  wait_put_read();
  VK_TRY(vkQueueSubmit(queue_, 1, &si, fence_), "submit");
  kelm::latency::mark("submit");
  if (surface_) {
    VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &rendered_;
    pi.swapchainCount = 1;
    pi.pSwapchains = &swapchain_;
    pi.pImageIndices = &image_index;
    // A partial frame presents its damage alone; the image is whole all
    // the same (the kept frame was copied into it), so a window system that
    // ignores the regions still shows the right picture.
    std::vector<VkRectLayerKHR> changed;
    VkPresentRegionKHR region{};
    VkPresentRegionsKHR regions{VK_STRUCTURE_TYPE_PRESENT_REGIONS_KHR};
    if (present_regions_ && partial) {
      for (const VkRect2D& r : scissors) changed.push_back({r.offset, r.extent, 0});
      region.rectangleCount = uint32_t(changed.size());
      region.pRectangles = changed.data();
      regions.swapchainCount = 1;
      regions.pRegions = &region;
      pi.pNext = &regions;
    }
    VkResult r = vkQueuePresentKHR(queue_, &pi);
    mark_present(last_);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) stale_target_ = true;
    else if (r != VK_SUCCESS) return kelm::fail("vulkan: present: " + vk_text(r));
  }
  VK_TRY(vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX), "wait for frame");
  if (put_conn_) {
    auto r = put_damage(scissors);
    mark_present(last_);
    return r;
  }
  return {};
}

kelm::Result<void> VulkanRenderer::draw(Scene& scene, const std::function<void(Scene&)>& build) {
  if (stale_target_)
    if (auto r = create_target(); !r) return r;
  if (target_w_ == 0 || target_h_ == 0) return {};
  float scale = scene.scale();
  mono_.begin_frame();
  color_.begin_frame();
  scene.reset(scale);
  build(scene);
  bool atlas_moved = false;
  if (mono_.overflowed() || color_.overflowed()) {
    if (mono_.overflowed()) mono_.clear();
    if (color_.overflowed()) color_.clear();
    mono_.begin_frame();
    color_.begin_frame();
    scene.reset(scale);
    build(scene);
    // Sprites moved in the atlas: the kept frame's tiles cannot be trusted.
    atlas_moved = true;
  }
  // A scene that says what changed is not compared whole: a pulsing dot's
  // frame costs its own tiles.
  DamageTracker::Damage damage = scene.changes_known() && !atlas_moved && !force_full_
                                     ? damage_.update_known(scene, target_w_, target_h_)
                                     : damage_.update(scene, target_w_, target_h_);
  if (atlas_moved || force_full_) damage = {};
  // An atlas still over its size drew what fitted: the next frame's
  // sprites may land elsewhere.
  if (mono_.overflowed() || color_.overflowed()) damage_.invalidate();
  force_full_ = false;
  // Nothing changed: no frame at all, the window keeps what it shows.
  if (!damage.full && damage.rects.empty() && keeps_frame_) {
    last_ = {false, 0, 0};
    return {};
  }
  uint32_t index = 0;
  if (surface_) {
    for (int attempt = 0;; attempt++) {
      VkResult r = vkAcquireNextImageKHR(device_, swapchain_, UINT64_MAX, acquired_, VK_NULL_HANDLE, &index);
      if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) break;
      if (r == VK_ERROR_OUT_OF_DATE_KHR && attempt < 2) {
        // A new swapchain and kept image: the frame is drawn whole.
        if (auto c = create_target(); !c) return c;
        if (target_w_ == 0 || target_h_ == 0) return {};
        damage = {};
        damage_.update(scene, target_w_, target_h_);
        continue;
      }
      return kelm::fail("vulkan: acquire image: " + vk_text(r));
    }
  }
  return record_and_submit(scene, index, damage);
}

kelm::Result<Image> VulkanRenderer::read_back() {
  if (surface_ || !offscreen_) return kelm::fail("vulkan: only an offscreen target can be read back");
  VkDeviceSize bytes = VkDeviceSize(target_w_) * target_h_ * 4;
  if (auto r = ensure_buffer(readback_, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT); !r) return kelm::fail(r.error());
  vkResetCommandBuffer(cmd_, 0);
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  VK_TRY(vkBeginCommandBuffer(cmd_, &bi), "begin command buffer");
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {uint32_t(target_w_), uint32_t(target_h_), 1};
  vkCmdCopyImageToBuffer(cmd_, offscreen_, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback_.buffer, 1, &copy);
  VK_TRY(vkEndCommandBuffer(cmd_), "end command buffer");
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd_;
  vkResetFences(device_, 1, &fence_);
  VK_TRY(vkQueueSubmit(queue_, 1, &si, fence_), "submit read back");
  VK_TRY(vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX), "wait for read back");
  Image img{target_w_, target_h_, std::vector<uint8_t>(bytes)};
  const uint8_t* src = static_cast<const uint8_t*>(readback_.mapped);
  // The target holds premultiplied colour over an opaque clear: straight
  // alpha is the same wherever alpha is 1, which is every drawn frame.
  std::memcpy(img.rgba.data(), src, bytes);
  return img;
}

}  // namespace

// What the thread of the living EarlyRenderer, if any, made: taken once.
// The thread touches only its own Made's renderer and never this lock;
// the renderer passes to another thread only through the join, which
// orders everything the thread did before what the taker does next.
struct EarlyRenderer::Made {
  std::thread thread;
  std::unique_ptr<Renderer> renderer;  // none when anything failed
};

namespace {

std::mutex early_mutex;
EarlyRenderer::Made* early_made = nullptr;  // under early_mutex

std::unique_ptr<Renderer> take_early() {
  std::lock_guard lock(early_mutex);
  EarlyRenderer::Made* made = std::exchange(early_made, nullptr);
  if (!made) return nullptr;
  made->thread.join();
  return std::move(made->renderer);
}

}  // namespace

EarlyRenderer::EarlyRenderer() : made_(std::make_unique<Made>()) {
  limit_software_threads();
  Made* made = made_.get();
  made->thread = std::thread([made] {
    // Offscreen, small, until adopt gives it the window and its size.
    auto r = std::make_unique<VulkanRenderer>(RendererOptions{.width = 8, .height = 8}, true);
    bool ok = bool(r->init());
    if (ok) made->renderer = std::move(r);
  });
  std::lock_guard lock(early_mutex);
  if (!early_made) early_made = made;
}

EarlyRenderer::~EarlyRenderer() {
  std::lock_guard lock(early_mutex);
  if (early_made == made_.get()) early_made = nullptr;
  if (made_->thread.joinable()) made_->thread.join();
}

kelm::Result<std::unique_ptr<Renderer>> Renderer::create(const RendererOptions& options) {
  if (options.surface)
    if (std::unique_ptr<Renderer> early = take_early())
      if (static_cast<VulkanRenderer*>(early.get())->adopt(options)) return early;
  limit_software_threads();
  auto r = std::make_unique<VulkanRenderer>(options);
  if (auto ok = r->init(); !ok) return kelm::fail(ok.error());
  return std::unique_ptr<Renderer>(std::move(r));
}

}  // namespace ui
