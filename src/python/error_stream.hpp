// python/error_stream.hpp: sys.stderr as the error stream, when it is not the process's fd 2.
#pragma once

namespace karvel::python {

// From now on progress bars and abort reports are written through sys.stderr's write() and
// flush() whenever sys.stderr is not fd 2 (a notebook kernel's stream, a redirect_stderr, a
// StringIO): there the interpreter's own code takes the text, where fd 2 might be read by a thread
// that cannot run until the call ends. With sys.stderr on fd 2, or without one, every byte goes
// to fd 2 as before.
void install_error_stream() noexcept;

}  // namespace karvel::python
