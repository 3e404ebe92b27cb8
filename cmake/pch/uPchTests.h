#pragma once

// The tests' precompiled headers: those of the event loop and GoogleTest's
// (see cmake/PrecompiledHeaders.cmake).

#include "cmake/pch/uPchAsio.h"

#include <gtest/gtest.h>
