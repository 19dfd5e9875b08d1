#pragma once
// A shared library opened at run time, for what only some runs need: the
// program starts without loading it and the libraries behind it. It stays
// open for the program's life, since the functions found in it are kept.

#include <dlfcn.h>

namespace kelm {

class SharedLibrary {
 public:
  explicit SharedLibrary(const char* soname) : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}
  explicit operator bool() const { return handle_ != nullptr; }
  // Looks a function up by name into a typed pointer; false when it is not
  // there. The search covers the libraries this one brought in.
  template <class Fn>
  bool find(Fn& fn, const char* name) const {
    fn = reinterpret_cast<Fn>(::dlsym(handle_, name));
    return fn != nullptr;
  }

 private:
  void* handle_;
};

}  // namespace kelm
