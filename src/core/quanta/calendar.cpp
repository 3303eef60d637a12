#include "core/quanta/calendar.hpp"
