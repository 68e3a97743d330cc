// Owns the shared precompiled headers (cmake/pch.cmake); it holds no code of its own.
