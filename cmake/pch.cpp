// The carrier of the precompiled headers (cmake/pch.cmake); it has no code of its own.
