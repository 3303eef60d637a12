#include "core/measures/measures.hpp"
