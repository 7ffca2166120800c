// The one include of CPython's headers: every binding file goes through here so the
// limited-API version is fixed in one place.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
