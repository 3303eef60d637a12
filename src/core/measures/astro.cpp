#include "core/measures/astro.hpp"
