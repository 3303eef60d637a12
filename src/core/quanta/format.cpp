#include "core/quanta/format.hpp"
