#include <gtest/gtest.h>

#include "core/table/compact_rows.hpp"
