// python/interrupt_check.hpp: the interpreter's signal handlers as the check that stops a long
// call.
#pragma once

namespace karvel::python {

// From now on the long loops of every call run the interpreter's pending signal handlers
// (PyErr_CheckSignals, on the calling thread with the lock held) about every 10 ms; a handler
// that raises, KeyboardInterrupt on Ctrl-C, stops the call with its exception.
void install_interrupt_check() noexcept;

}  // namespace karvel::python
