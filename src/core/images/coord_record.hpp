// The coordinate record of an image table (its "coords" keyword) as written
// for a CoordinateSystem: the whole record built from the coordinates, and
// the record a system stands for with each coordinate's NumPy axes added.
// Pure functions; thread-compatible.
#pragma once

#include <span>

#include "core/images/coordinates.hpp"
#include "core/record/value.hpp"

namespace tessaryl::images {

// The full record of `coordinates`: one sub-record and pixel map per
// coordinate, the world maps and replacement values, the observer fields,
// and the completed first Stokes and spectral sub-records. Never fails.
record::TableRecord completed_record(std::span<const Coordinate> coordinates);

// The source record when the system has one, else completed_record, with
// "_image_axes" (the coordinate's NumPy axes, ascending) set in each
// coordinate's sub-record. Never fails.
record::TableRecord to_record(const CoordinateSystem& cs);

}  // namespace tessaryl::images
