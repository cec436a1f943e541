#include <Python.h>
static PyModuleDef karvel_module = {PyModuleDef_HEAD_INIT, "karvel", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_karvel() { return PyModule_Create(&karvel_module); }
