#include "core/measures/eop.hpp"
