// The coordinate record of an image table (its "coords" keyword) as written
// for a CoordinateSystem: the whole record built from the coordinates, and
// the record a system stands for with each coordinate's NumPy axes added.
// Pure functions; thread-compatible.
#pragma once

#include <span>

#include "core/images/coordinates.hpp"
#include "core/record/value.hpp"

namespace tessaryl::images {

// The full record of `coordinates` and `obs`, laid out as other writers of
// image tables lay it out: the observation fields (telescope, observer,
// obsdate, pointingcenter, telescopeposition), then per coordinate its
// sub-record and its worldmap, worldreplace, pixelmap and pixelreplace
// fields. Stokes and spectral sub-records are complete (names, rest
// frequency, frame, conversion frame); an unknown date is LAST 0. Never
// fails.
record::TableRecord completed_record(std::span<const Coordinate> coordinates,
                                     const ObsInfo& obs = {});

// The source record when the system has one, else completed_record, with
// "_image_axes" (the coordinate's NumPy axes, ascending) set in each
// coordinate's sub-record. Never fails.
record::TableRecord to_record(const CoordinateSystem& cs);

}  // namespace tessaryl::images
