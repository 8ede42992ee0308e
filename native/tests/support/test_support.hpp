#pragma once
// Shared helpers of the C++ suites.
