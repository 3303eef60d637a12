#include "core/quanta/unit.hpp"
