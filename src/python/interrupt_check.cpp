// python/interrupt_check.cpp: the interpreter's signal handlers as the check that stops a long
// call.
#include "python/interrupt_check.hpp"

#include <Python.h>

#include "support/interrupt.hpp"

namespace karvel::python {

namespace {

// Runs the handlers of the signals that arrived since the last check. Only the main thread runs
// them, so on other threads this never stops a call; the main thread gets the signal later.
bool signal_handler_raised() noexcept { return PyErr_CheckSignals() != 0; }

}  // namespace

void install_interrupt_check() noexcept { support::set_interrupt_check(&signal_handler_raised); }

}  // namespace karvel::python
