/*
 * Describes the MeasurementSet tables as data and turns a table name and a flavour into a table
 * description. The constant rows of kColumns are the source: schema_desc_record selects those of
 * one table, column_dict expands each selected row into a descriptor dict with the help of
 * measure_info and units_value, and schema_desc hands the finished record to
 * TableDesc::from_desc_record. ms_table_name maps the ways to ask for the main table to the name
 * MS, which the lookup needs, so required_ms_desc runs it first. The shared data is constexpr, so
 * no call affects a later one.
 */
#include "core/ms/schema.hpp"

#include <array>
#include <string>
#include <vector>

namespace tessaryl::ms {

using record::ArrayValue;
using record::RecordValue;
using record::TableRecord;

namespace {

// Whether a column belongs to the required flavour or only to the complete.
enum class Need : std::uint8_t { Required, Optional };
// R and O fill the second field of a row in kColumns. Rows with R appear in both flavours, while
// schema_desc_record leaves rows with O out when the flavour is Required.
constexpr Need R = Need::Required;
constexpr Need O = Need::Optional;

// The cell of a column: a scalar (ndim 0), an array of `ndim` axes without a
// fixed shape (-1: any number), or a vector of fixed `length` (ndim 1).
struct Cell {
  // column_dict writes this number as it stands, so -1 reaches the descriptor, while 0 leaves out
  // ndim, shape and _c_order altogether.
  std::int8_t ndim;
  // 0 means that no shape is fixed. A positive length makes column_dict write option 5, but the
  // shape itself is written only if ndim is not 0, so the two fields have to agree.
  std::int32_t length;
};
// Shorthands for the cell field of kColumns: S is {0, 0}, V(3) gives {1, 3} and A(2) gives {2, 0}.
// A(0) would equal S and so mean a scalar, and V(0) would equal A(1), a vector without a fixed
// length.
constexpr Cell S{0, 0};
constexpr Cell V(std::int32_t length) { return {1, length}; }
constexpr Cell A(std::int8_t ndim) { return {ndim, 0}; }

// The measure a column's values are: none, one with a fixed reference, or
// frequencies whose reference is given per row by MEAS_FREQ_REF.
enum class Measure : std::uint8_t {
  // The column gets no MEASINFO keyword at all. Units do not depend on this: INTERVAL is in s
  // without a measure, while TIME is in s and is a UTC epoch.
  None,
  EpochUtc,
  DirectionJ2000,
  PositionItrf,
  // Shares the ITRF reference with PositionItrf but is written with the measure type uvw instead
  // of position, so the two cannot be merged.
  UvwItrf,
  DopplerRadio,
  FrequencyLsrk,
  RadialVelocityLsrk,
  // Usable only in a table with a MEAS_FREQ_REF column, since measure_info refers to that column
  // by name. SPECTRAL_WINDOW uses it for CHAN_FREQ and REF_FREQUENCY, and its MEAS_FREQ_REF is a
  // required column, so the reference resolves in both flavours.
  FrequencyPerRow,
};

// One row of the schema, from which column_dict derives a whole descriptor dict. The views point
// at string literals, which live as long as the program, so a row can be constexpr and owns
// nothing. The rows of kColumns fill the fields by position, so a change in the field order has to
// be made in every row as well.
struct SchemaColumn {
  // Compared exactly, case included, with the name given to schema_desc_record. The main table
  // goes under MS.
  std::string_view table;
  Need need;
  // Unique only within its table: TIME and FLAG_ROW, for example, occur in several. It becomes the
  // key of the column's dict in the description record.
  std::string_view name;
  // Copied unchanged into the dict. Nothing in this file compares it with a list of known types,
  // so a misspelling still compiles.
  std::string_view type;  // the descriptor dict's "valueType"
  Cell cell;
  // The number of units need not match the cell length. POSITION in ANTENNA has V(3) with m,m,m,
  // one unit for each element, while TIME_RANGE has V(2) with the single unit s.
  std::string_view units;  // "QuantumUnits", comma-separated; empty for none
  Measure measure;
  // Goes into the dict's comment entry, so rewording it changes the description that is produced.
  std::string_view comment;
};

using M = Measure;

// Every column of every table. A table's rows are contiguous; its required
// columns come first and in the complete flavour the optional ones follow in
// the order given here.
constexpr SchemaColumn kColumns[] = {
    // clang-format off
    {"ANTENNA", R, "OFFSET", "double", V(3), "m,m,m", M::PositionItrf, "Axes offset of mount to FEED REFERENCE point"},
    {"ANTENNA", R, "POSITION", "double", V(3), "m,m,m", M::PositionItrf, "Antenna X,Y,Z phase reference position"},
    {"ANTENNA", R, "TYPE", "string", S, "", M::None, "Antenna type (e.g. SPACE-BASED)"},
    {"ANTENNA", R, "DISH_DIAMETER", "double", S, "m", M::None, "Physical diameter of dish"},
    {"ANTENNA", R, "FLAG_ROW", "boolean", S, "", M::None, "Flag for this row"},
    {"ANTENNA", R, "MOUNT", "string", S, "", M::None, "Mount type e.g. alt-az, equatorial, etc."},
    {"ANTENNA", R, "NAME", "string", S, "", M::None, "Antenna name, e.g. VLA22, CA03"},
    {"ANTENNA", R, "STATION", "string", S, "", M::None, "Station (antenna pad) name"},
    {"ANTENNA", O, "MEAN_ORBIT", "double", A(1), "", M::None, "Mean Keplerian elements"},
    {"ANTENNA", O, "ORBIT_ID", "int", S, "", M::None, "Orbit id."},
    {"ANTENNA", O, "PHASED_ARRAY_ID", "int", S, "", M::None, "Phased array id."},

    {"DATA_DESCRIPTION", R, "FLAG_ROW", "boolean", S, "", M::None, "Flag this row"},
    {"DATA_DESCRIPTION", R, "POLARIZATION_ID", "int", S, "", M::None, "Pointer to polarization table"},
    {"DATA_DESCRIPTION", R, "SPECTRAL_WINDOW_ID", "int", S, "", M::None, "Pointer to spectralwindow table"},
    {"DATA_DESCRIPTION", O, "LAG_ID", "int", S, "", M::None, "Pointer to lag table"},

    {"DOPPLER", R, "DOPPLER_ID", "int", S, "", M::None, "Doppler tracking id"},
    {"DOPPLER", R, "SOURCE_ID", "int", S, "", M::None, "Source id, pointer to SOURCE table"},
    {"DOPPLER", R, "TRANSITION_ID", "int", S, "", M::None, "Transition id, index into list of transitions"},
    {"DOPPLER", R, "VELDEF", "double", S, "m/s", M::DopplerRadio, "Velocity definition of the Doppler shift"},

    {"FEED", R, "POSITION", "double", V(3), "m,m,m", M::PositionItrf, "Position of feed relative to feed reference position"},
    {"FEED", R, "BEAM_OFFSET", "double", A(2), "rad,rad", M::DirectionJ2000, "Beam position offset (on sky but in antenna reference frame)"},
    {"FEED", R, "POLARIZATION_TYPE", "string", A(1), "", M::None, "Type of polarization to which a given RECEPTOR responds"},
    {"FEED", R, "POL_RESPONSE", "complex", A(2), "", M::None, "D-matrix i.e. leakage between two receptors"},
    {"FEED", R, "RECEPTOR_ANGLE", "double", A(1), "rad", M::None, "The reference angle for polarization"},
    {"FEED", R, "ANTENNA_ID", "int", S, "", M::None, "ID of antenna in this array"},
    {"FEED", R, "BEAM_ID", "int", S, "", M::None, "Id for BEAM model"},
    {"FEED", R, "FEED_ID", "int", S, "", M::None, "Feed id"},
    {"FEED", R, "INTERVAL", "double", S, "s", M::None, "Interval for which this set of parameters is accurate"},
    {"FEED", R, "NUM_RECEPTORS", "int", S, "", M::None, "Number of receptors on this feed (probably 1 or 2)"},
    {"FEED", R, "SPECTRAL_WINDOW_ID", "int", S, "", M::None, "ID for this spectral window setup"},
    {"FEED", R, "TIME", "double", S, "s", M::EpochUtc, "Midpoint of time for which this set of parameters is accurate"},
    {"FEED", O, "FOCUS_LENGTH", "double", S, "m", M::None, "Focus length"},
    {"FEED", O, "PHASED_FEED_ID", "int", S, "", M::None, "index into PHASED_FEED table"},

    {"FIELD", R, "DELAY_DIR", "double", A(2), "rad,rad", M::DirectionJ2000, "Direction of delay center (e.g. RA, DEC) as polynomial in time."},
    {"FIELD", R, "PHASE_DIR", "double", A(2), "rad,rad", M::DirectionJ2000, "Direction of phase center (e.g. RA, DEC)."},
    {"FIELD", R, "REFERENCE_DIR", "double", A(2), "rad,rad", M::DirectionJ2000, "Direction of REFERENCE center (e.g. RA, DEC) as polynomial in time."},
    {"FIELD", R, "CODE", "string", S, "", M::None, "Special characteristics of field, e.g. Bandpass calibrator"},
    {"FIELD", R, "FLAG_ROW", "boolean", S, "", M::None, "Row Flag"},
    {"FIELD", R, "NAME", "string", S, "", M::None, "Name of this field"},
    {"FIELD", R, "NUM_POLY", "int", S, "", M::None, "Polynomial order of _DIR columns"},
    {"FIELD", R, "SOURCE_ID", "int", S, "", M::None, "Source id"},
    {"FIELD", R, "TIME", "double", S, "s", M::EpochUtc, "Time origin for direction and rate"},
    {"FIELD", O, "EPHEMERIS_ID", "int", S, "", M::None, "Ephemeris id, pointer to EPHEMERIS table"},

    {"FLAG_CMD", R, "APPLIED", "boolean", S, "", M::None, "True if flag has been applied to main table"},
    {"FLAG_CMD", R, "COMMAND", "string", S, "", M::None, "Flagging command"},
    {"FLAG_CMD", R, "INTERVAL", "double", S, "s", M::None, "Time interval for which this flag is valid"},
    {"FLAG_CMD", R, "LEVEL", "int", S, "", M::None, "Flag level - revision level"},
    {"FLAG_CMD", R, "REASON", "string", S, "", M::None, "Flag reason"},
    {"FLAG_CMD", R, "SEVERITY", "int", S, "", M::None, "Severity code (0-10)"},
    {"FLAG_CMD", R, "TIME", "double", S, "s", M::EpochUtc, "Midpoint of interval for which this flag is valid"},
    {"FLAG_CMD", R, "TYPE", "string", S, "", M::None, "Type of flag (FLAG or UNFLAG)"},

    {"FREQ_OFFSET", R, "ANTENNA1", "int", S, "", M::None, "Antenna 1."},
    {"FREQ_OFFSET", R, "ANTENNA2", "int", S, "", M::None, "Antenna 2."},
    {"FREQ_OFFSET", R, "FEED_ID", "int", S, "", M::None, "Feed id."},
    {"FREQ_OFFSET", R, "INTERVAL", "double", S, "s", M::None, "Time interval."},
    {"FREQ_OFFSET", R, "OFFSET", "double", S, "Hz", M::None, "Frequency offset."},
    {"FREQ_OFFSET", R, "SPECTRAL_WINDOW_ID", "int", S, "", M::None, "Spectral window id."},
    {"FREQ_OFFSET", R, "TIME", "double", S, "s", M::EpochUtc, "Midpoint of interval."},

    {"HISTORY", R, "APP_PARAMS", "string", A(1), "", M::None, "Application parameters"},
    {"HISTORY", R, "CLI_COMMAND", "string", A(1), "", M::None, "CLI command sequence"},
    {"HISTORY", R, "APPLICATION", "string", S, "", M::None, "Application name"},
    {"HISTORY", R, "MESSAGE", "string", S, "", M::None, "Log message"},
    {"HISTORY", R, "OBJECT_ID", "int", S, "", M::None, "Originating ObjectID"},
    {"HISTORY", R, "OBSERVATION_ID", "int", S, "", M::None, "Observation id (index in OBSERVATION table)"},
    {"HISTORY", R, "ORIGIN", "string", S, "", M::None, "(Source code) origin from which message originated"},
    {"HISTORY", R, "PRIORITY", "string", S, "", M::None, "Message priority"},
    {"HISTORY", R, "TIME", "double", S, "s", M::EpochUtc, "Timestamp of message"},

    {"MS", R, "UVW", "double", V(3), "m,m,m", M::UvwItrf, "Vector with uvw coordinates (in meters)"},
    {"MS", R, "FLAG", "boolean", A(2), "", M::None, "The data flags, array of bools with same shape as data"},
    {"MS", R, "FLAG_CATEGORY", "boolean", A(3), "", M::None, "The flag category, NUM_CAT flags for each datum"},
    {"MS", R, "WEIGHT", "float", A(1), "", M::None, "Weight for each polarization spectrum"},
    {"MS", R, "SIGMA", "float", A(1), "", M::None, "Estimated rms noise for channel with unity bandpass response"},
    {"MS", R, "ANTENNA1", "int", S, "", M::None, "ID of first antenna in interferometer"},
    {"MS", R, "ANTENNA2", "int", S, "", M::None, "ID of second antenna in interferometer"},
    {"MS", R, "ARRAY_ID", "int", S, "", M::None, "ID of array or subarray"},
    {"MS", R, "DATA_DESC_ID", "int", S, "", M::None, "The data description table index"},
    {"MS", R, "EXPOSURE", "double", S, "s", M::None, "The effective integration time"},
    {"MS", R, "FEED1", "int", S, "", M::None, "The feed index for ANTENNA1"},
    {"MS", R, "FEED2", "int", S, "", M::None, "The feed index for ANTENNA2"},
    {"MS", R, "FIELD_ID", "int", S, "", M::None, "Unique id for this pointing"},
    {"MS", R, "FLAG_ROW", "boolean", S, "", M::None, "Row flag - flag all data in this row if True"},
    {"MS", R, "INTERVAL", "double", S, "s", M::None, "The sampling interval"},
    {"MS", R, "OBSERVATION_ID", "int", S, "", M::None, "ID for this observation, index in OBSERVATION table"},
    {"MS", R, "PROCESSOR_ID", "int", S, "", M::None, "Id for backend processor, index in PROCESSOR table"},
    {"MS", R, "SCAN_NUMBER", "int", S, "", M::None, "Sequential scan number from on-line system"},
    {"MS", R, "STATE_ID", "int", S, "", M::None, "ID for this observing state"},
    {"MS", R, "TIME", "double", S, "s", M::EpochUtc, "Modified Julian Day"},
    {"MS", R, "TIME_CENTROID", "double", S, "s", M::EpochUtc, "Modified Julian Day"},
    {"MS", O, "ANTENNA3", "int", S, "", M::None, "ID of third antenna in triple"},
    {"MS", O, "BASELINE_REF", "boolean", S, "", M::None, "Reference antenna for this baseline, True for ANTENNA1"},
    {"MS", O, "CORRECTED_DATA", "complex", A(-1), "", M::None, "The corrected data column"},
    {"MS", O, "DATA", "complex", A(-1), "", M::None, "The data column"},
    {"MS", O, "FEED3", "int", S, "", M::None, "Feed id on ANTENNA3"},
    {"MS", O, "FLOAT_DATA", "float", A(-1), "", M::None, "Floating point data - for single dish"},
    {"MS", O, "IMAGING_WEIGHT", "float", A(-1), "", M::None, "Weight set by imaging task (e.g. uniform weighting)"},
    {"MS", O, "LAG_DATA", "complex", A(-1), "", M::None, "The correlation function, for single dish"},
    {"MS", O, "MODEL_DATA", "complex", A(-1), "", M::None, "The model data column"},
    {"MS", O, "PHASE_ID", "int", S, "", M::None, "Id for phase switching"},
    {"MS", O, "PULSAR_BIN", "int", S, "", M::None, "Pulsar pulse-phase bin for this DATA"},
    {"MS", O, "PULSAR_GATE_ID", "int", S, "", M::None, "ID for this gate, index into PULSAR_GATE table"},
    {"MS", O, "SIGMA_SPECTRUM", "float", A(-1), "", M::None, "Estimated rms noise for each data point"},
    {"MS", O, "TIME_EXTRA_PREC", "double", S, "s", M::None, "Additional precision for TIME"},
    {"MS", O, "UVW2", "double", A(-1), "m,m,m", M::UvwItrf, "uvw coordinates for second pair of triple corr"},
    {"MS", O, "VIDEO_POINT", "complex", A(-1), "", M::None, "zero frequency point, needed for transform to lag"},
    {"MS", O, "WEIGHT_SPECTRUM", "float", A(-1), "", M::None, "Weight for each data point"},
    {"MS", O, "CORRECTED_WEIGHT_SPECTRUM", "float", A(-1), "", M::None, "Weight for each corrected data point"},

    {"OBSERVATION", R, "TIME_RANGE", "double", V(2), "s", M::EpochUtc, "Start and end of observation"},
    {"OBSERVATION", R, "LOG", "string", A(1), "", M::None, "Observing log"},
    {"OBSERVATION", R, "SCHEDULE", "string", A(1), "", M::None, "Observing schedule"},
    {"OBSERVATION", R, "FLAG_ROW", "boolean", S, "", M::None, "Row flag"},
    {"OBSERVATION", R, "OBSERVER", "string", S, "", M::None, "Name of observer(s)"},
    {"OBSERVATION", R, "PROJECT", "string", S, "", M::None, "Project identification string"},
    {"OBSERVATION", R, "RELEASE_DATE", "double", S, "s", M::EpochUtc, "Release date when data becomes public"},
    {"OBSERVATION", R, "SCHEDULE_TYPE", "string", S, "", M::None, "Observing schedule type"},
    {"OBSERVATION", R, "TELESCOPE_NAME", "string", S, "", M::None, "Telescope Name (e.g. WSRT, VLBA)"},

    {"POINTING", R, "DIRECTION", "double", A(2), "rad,rad", M::DirectionJ2000, "Antenna pointing direction as polynomial in time"},
    {"POINTING", R, "ANTENNA_ID", "int", S, "", M::None, "Antenna Id"},
    {"POINTING", R, "INTERVAL", "double", S, "s", M::None, "Time interval"},
    {"POINTING", R, "NAME", "string", S, "", M::None, "Pointing position name"},
    {"POINTING", R, "NUM_POLY", "int", S, "", M::None, "Series order"},
    {"POINTING", R, "TARGET", "double", A(-1), "rad,rad", M::DirectionJ2000, "target direction as polynomial in time"},
    {"POINTING", R, "TIME", "double", S, "s", M::EpochUtc, "Time interval midpoint"},
    {"POINTING", R, "TIME_ORIGIN", "double", S, "s", M::EpochUtc, "Time origin for direction"},
    {"POINTING", R, "TRACKING", "boolean", S, "", M::None, "Tracking flag - True if on position"},
    {"POINTING", O, "ENCODER", "double", A(-1), "rad,rad", M::DirectionJ2000, "Encoder values"},
    {"POINTING", O, "ON_SOURCE", "boolean", S, "", M::None, "On source flag"},
    {"POINTING", O, "OVER_THE_TOP", "boolean", S, "", M::None, "Over the top flag"},
    {"POINTING", O, "POINTING_MODEL_ID", "int", S, "", M::None, "Pointing model id"},
    {"POINTING", O, "POINTING_OFFSET", "double", A(-1), "rad,rad", M::DirectionJ2000, "A priori pointing corrections applied by the telescope"},
    {"POINTING", O, "SOURCE_OFFSET", "double", A(-1), "rad,rad", M::DirectionJ2000, "Commanded offset of the pointing from the source"},

    {"POLARIZATION", R, "CORR_TYPE", "int", A(1), "", M::None, "The polarization type for each correlation product, as a Stokes enum."},
    {"POLARIZATION", R, "CORR_PRODUCT", "int", A(2), "", M::None, "Indices describing receptors of feed going into correlation"},
    {"POLARIZATION", R, "FLAG_ROW", "boolean", S, "", M::None, "flag"},
    {"POLARIZATION", R, "NUM_CORR", "int", S, "", M::None, "Number of correlation products"},

    {"PROCESSOR", R, "FLAG_ROW", "boolean", S, "", M::None, "Row flag"},
    {"PROCESSOR", R, "MODE_ID", "int", S, "", M::None, "Processor mode id"},
    {"PROCESSOR", R, "TYPE", "string", S, "", M::None, "Processor type"},
    {"PROCESSOR", R, "TYPE_ID", "int", S, "", M::None, "Processor type id"},
    {"PROCESSOR", R, "SUB_TYPE", "string", S, "", M::None, "Processor sub type"},
    {"PROCESSOR", O, "PASS_ID", "int", S, "", M::None, "Processor pass number"},

    {"SOURCE", R, "DIRECTION", "double", V(2), "rad,rad", M::DirectionJ2000, "Direction (e.g. RA, DEC)."},
    {"SOURCE", R, "PROPER_MOTION", "double", V(2), "rad/s", M::None, "Proper motion"},
    {"SOURCE", R, "CALIBRATION_GROUP", "int", S, "", M::None, "Number of grouping for calibration purpose."},
    {"SOURCE", R, "CODE", "string", S, "", M::None, "Special characteristics of source, e.g. Bandpass calibrator"},
    {"SOURCE", R, "INTERVAL", "double", S, "s", M::None, "Interval of time for which this set of parameters is accurate"},
    {"SOURCE", R, "NAME", "string", S, "", M::None, "Name of source as given during observations"},
    {"SOURCE", R, "NUM_LINES", "int", S, "", M::None, "Number of spectral lines"},
    {"SOURCE", R, "SOURCE_ID", "int", S, "", M::None, "Source id"},
    {"SOURCE", R, "SPECTRAL_WINDOW_ID", "int", S, "", M::None, "ID for this spectral window setup"},
    {"SOURCE", R, "TIME", "double", S, "s", M::EpochUtc, "Midpoint of time for which this set of parameters is accurate."},
    {"SOURCE", O, "POSITION", "double", A(-1), "m,m,m", M::PositionItrf, "Position (e.g. for solar system objects)"},
    {"SOURCE", O, "PULSAR_ID", "int", S, "", M::None, "Pulsar Id, pointer to pulsar table"},
    {"SOURCE", O, "REST_FREQUENCY", "double", A(-1), "Hz", M::FrequencyLsrk, "Line rest frequency"},
    {"SOURCE", O, "SOURCE_MODEL", "record", S, "", M::None, "Component Source Model"},
    {"SOURCE", O, "SYSVEL", "double", A(-1), "m/s", M::RadialVelocityLsrk, "Systemic velocity at reference"},
    {"SOURCE", O, "TRANSITION", "string", A(-1), "", M::None, "Line Transition name"},

    {"SPECTRAL_WINDOW", R, "MEAS_FREQ_REF", "int", S, "", M::None, "Frequency Measure reference"},
    {"SPECTRAL_WINDOW", R, "CHAN_FREQ", "double", A(1), "Hz", M::FrequencyPerRow, "Center frequencies for each channel in the data matrix"},
    {"SPECTRAL_WINDOW", R, "REF_FREQUENCY", "double", S, "Hz", M::FrequencyPerRow, "The reference frequency"},
    {"SPECTRAL_WINDOW", R, "CHAN_WIDTH", "double", A(1), "Hz", M::None, "Channel width for each channel"},
    {"SPECTRAL_WINDOW", R, "EFFECTIVE_BW", "double", A(1), "Hz", M::None, "Effective noise bandwidth of each channel"},
    {"SPECTRAL_WINDOW", R, "RESOLUTION", "double", A(1), "Hz", M::None, "The effective noise bandwidth for each channel"},
    {"SPECTRAL_WINDOW", R, "FLAG_ROW", "boolean", S, "", M::None, "Row flag"},
    {"SPECTRAL_WINDOW", R, "FREQ_GROUP", "int", S, "", M::None, "Frequency group"},
    {"SPECTRAL_WINDOW", R, "FREQ_GROUP_NAME", "string", S, "", M::None, "Frequency group name"},
    {"SPECTRAL_WINDOW", R, "IF_CONV_CHAIN", "int", S, "", M::None, "The IF conversion chain number"},
    {"SPECTRAL_WINDOW", R, "NAME", "string", S, "", M::None, "Spectral window name"},
    {"SPECTRAL_WINDOW", R, "NET_SIDEBAND", "int", S, "", M::None, "Net sideband"},
    {"SPECTRAL_WINDOW", R, "NUM_CHAN", "int", S, "", M::None, "Number of spectral channels"},
    {"SPECTRAL_WINDOW", R, "TOTAL_BANDWIDTH", "double", S, "Hz", M::None, "The total bandwidth for this window"},
    {"SPECTRAL_WINDOW", O, "ASSOC_NATURE", "string", A(-1), "", M::None, "Nature of association with other spectral window"},
    {"SPECTRAL_WINDOW", O, "ASSOC_SPW_ID", "int", A(-1), "", M::None, "Associated spectral window id"},
    {"SPECTRAL_WINDOW", O, "BBC_NO", "int", S, "", M::None, "Baseband converter number"},
    {"SPECTRAL_WINDOW", O, "BBC_SIDEBAND", "int", S, "", M::None, "BBC sideband"},
    {"SPECTRAL_WINDOW", O, "DOPPLER_ID", "int", S, "", M::None, "Doppler id, points to DOPPLER table"},
    {"SPECTRAL_WINDOW", O, "RECEIVER_ID", "int", S, "", M::None, "Receiver id for this spectral window"},

    {"STATE", R, "CAL", "double", S, "K", M::None, "Noise calibration temperature"},
    {"STATE", R, "FLAG_ROW", "boolean", S, "", M::None, "Row flag"},
    {"STATE", R, "LOAD", "double", S, "K", M::None, "Load temperature"},
    {"STATE", R, "OBS_MODE", "string", S, "", M::None, "Observing mode, e.g., OFF_SPECTRUM"},
    {"STATE", R, "REF", "boolean", S, "", M::None, "True for a reference observation"},
    {"STATE", R, "SIG", "boolean", S, "", M::None, "True for a source observation"},
    {"STATE", R, "SUB_SCAN", "int", S, "", M::None, "Sub scan number, relative to scan number"},

    {"SYSCAL", R, "ANTENNA_ID", "int", S, "", M::None, "ID of antenna in this array"},
    {"SYSCAL", R, "FEED_ID", "int", S, "", M::None, "Feed id"},
    {"SYSCAL", R, "INTERVAL", "double", S, "s", M::None, "Interval for which this set of parameters is accurate"},
    {"SYSCAL", R, "SPECTRAL_WINDOW_ID", "int", S, "", M::None, "ID for this spectral window setup"},
    {"SYSCAL", R, "TIME", "double", S, "s", M::EpochUtc, "Midpoint of time for which this set of parameters is accurate"},
    {"SYSCAL", O, "PHASE_DIFF", "float", S, "rad", M::None, "Phase difference between receptors"},
    {"SYSCAL", O, "PHASE_DIFF_FLAG", "boolean", S, "", M::None, "Flag for PHASE_DIFF"},
    {"SYSCAL", O, "TANT", "float", A(-1), "K", M::None, "Antenna temperature for each receptor"},
    {"SYSCAL", O, "TANT_FLAG", "boolean", S, "", M::None, "Flag for TANT"},
    {"SYSCAL", O, "TANT_SPECTRUM", "float", A(-1), "K", M::None, "Antenna temperature for each channel and receptor"},
    {"SYSCAL", O, "TANT_TSYS", "float", A(-1), "", M::None, "Ratio of antenna and system temperature for each receptor"},
    {"SYSCAL", O, "TANT_TSYS_FLAG", "boolean", S, "", M::None, "Flag for TANT_TSYS"},
    {"SYSCAL", O, "TANT_TSYS_SPECTRUM", "float", A(-1), "", M::None, "Ratio of antenna and system temperature for each channel and receptor"},
    {"SYSCAL", O, "TCAL", "float", A(-1), "K", M::None, "Calibration temperature for each receptor"},
    {"SYSCAL", O, "TCAL_FLAG", "boolean", S, "", M::None, "Flag for TCAL"},
    {"SYSCAL", O, "TCAL_SPECTRUM", "float", A(-1), "K", M::None, "Calibration temperature for each channel and receptor"},
    {"SYSCAL", O, "TRX", "float", A(-1), "K", M::None, "Receiver temperature for each receptor"},
    {"SYSCAL", O, "TRX_FLAG", "boolean", S, "", M::None, "Flag for TRX"},
    {"SYSCAL", O, "TRX_SPECTRUM", "float", A(-1), "K", M::None, "Receiver temperature for each channel and receptor"},
    {"SYSCAL", O, "TSKY", "float", A(-1), "K", M::None, "Sky temperature for each receptor"},
    {"SYSCAL", O, "TSKY_FLAG", "boolean", S, "", M::None, "Flag for TSKY"},
    {"SYSCAL", O, "TSKY_SPECTRUM", "float", A(-1), "K", M::None, "Sky temperature for each channel and receptor"},
    {"SYSCAL", O, "TSYS", "float", A(-1), "K", M::None, "System temperature for each receptor"},
    {"SYSCAL", O, "TSYS_FLAG", "boolean", S, "", M::None, "Flag for TSYS"},
    {"SYSCAL", O, "TSYS_SPECTRUM", "float", A(-1), "K", M::None, "System temperature for each channel and receptor"},

    {"WEATHER", R, "ANTENNA_ID", "int", S, "", M::None, "Antenna number"},
    {"WEATHER", R, "INTERVAL", "double", S, "s", M::None, "Interval over which data is relevant"},
    {"WEATHER", R, "TIME", "double", S, "s", M::EpochUtc, "Midpoint of the time for which the data are relevant"},
    {"WEATHER", O, "DEW_POINT", "float", S, "K", M::None, "Dew point"},
    {"WEATHER", O, "DEW_POINT_FLAG", "boolean", S, "", M::None, "Flag for dew point"},
    {"WEATHER", O, "H2O", "float", S, "m-2", M::None, "Average column density of water-vapor"},
    {"WEATHER", O, "H2O_FLAG", "boolean", S, "", M::None, "Flag for average column density of water-vapor"},
    {"WEATHER", O, "IONOS_ELECTRON", "float", S, "m-2", M::None, "Average column density of electrons"},
    {"WEATHER", O, "IONOS_ELECTRON_FLAG", "boolean", S, "", M::None, "Flag for average column density of electrons"},
    {"WEATHER", O, "PRESSURE", "float", S, "hPa", M::None, "Ambient atmospheric pressure"},
    {"WEATHER", O, "PRESSURE_FLAG", "boolean", S, "", M::None, "Flag for ambient atmospheric pressure"},
    {"WEATHER", O, "REL_HUMIDITY", "float", S, "%", M::None, "Ambient relative humidity"},
    {"WEATHER", O, "REL_HUMIDITY_FLAG", "boolean", S, "", M::None, "Flag for ambient relative humidity"},
    {"WEATHER", O, "TEMPERATURE", "float", S, "K", M::None, "Ambient air temperature for an antenna"},
    {"WEATHER", O, "TEMPERATURE_FLAG", "boolean", S, "", M::None, "Flag for ambient air temperature for an antenna"},
    {"WEATHER", O, "WIND_DIRECTION", "float", S, "rad", M::None, "Average wind direction"},
    {"WEATHER", O, "WIND_DIRECTION_FLAG", "boolean", S, "", M::None, "Flag for wind direction"},
    {"WEATHER", O, "WIND_SPEED", "float", S, "m/s", M::None, "Average wind speed"},
    {"WEATHER", O, "WIND_SPEED_FLAG", "boolean", S, "", M::None, "Flag for wind speed"},
    // clang-format on
};

// Every table that has rows in kColumns, in the same order, with the main table listed as MS among
// its subtables. The list is kept by hand: schema_desc_record looks only at kColumns, so a name
// added here without rows there would be offered to callers and then fail with NoSchema.
constexpr std::array<std::string_view, 18> kTableNames{
    "ANTENNA",  "DATA_DESCRIPTION", "DOPPLER",   "FEED",   "FIELD",
    "FLAG_CMD", "FREQ_OFFSET",      "HISTORY",   "MS",     "OBSERVATION",
    "POINTING", "POLARIZATION",     "PROCESSOR", "SOURCE", "SPECTRAL_WINDOW",
    "STATE",    "SYSCAL",           "WEATHER"};

// A subset of kTableNames. MS is absent because it is the main table, and DOPPLER, FREQ_OFFSET,
// SOURCE, SYSCAL and WEATHER are left out as well, which takes the 18 names down to 12.
constexpr std::array<std::string_view, 12> kDefaultSubtables{
    "ANTENNA",     "DATA_DESCRIPTION", "FEED",         "FIELD",     "FLAG_CMD",        "HISTORY",
    "OBSERVATION", "POINTING",         "POLARIZATION", "PROCESSOR", "SPECTRAL_WINDOW", "STATE"};

// Serves as both the type and the group name of every column that column_dict describes.
constexpr std::string_view kDataManager = "StandardStMan";

// The reference frames a frequency column may name per row, with their codes.
constexpr std::array<std::string_view, 10> kFrequencyRefTypes{
    "REST", "LSRK", "LSRD", "BARY", "GEO", "TOPO", "GALACTO", "LGROUP", "CMB", "Undefined"};
// Matched to kFrequencyRefTypes by position, so both arrays must keep the same length and order.
// The codes are not simply the indices: CMB at index 8 has code 8, but Undefined at index 9 has
// code 64.
constexpr std::array<std::int32_t, 10> kFrequencyRefCodes{0, 1, 2, 3, 4, 5, 6, 7, 8, 64};

// Wraps a list as a one-dimensional array value whose shape is its length. Three strings give the
// shape {3}, and an empty list gives {0}, which still carries its element type.
template <class T>
RecordValue vector_value(std::vector<T> items) {
  // Read before the move below, since the vector's size can no longer be relied on once its
  // contents have been handed over.
  const auto n = static_cast<std::uint32_t>(items.size());
  return ArrayValue{{n}, record::ArrayData(std::move(items))};
}

// Splits a comma-separated unit text into an array of strings, so that "m,m,m" becomes three
// entries of "m" and "Hz" becomes one. Spaces are not trimmed. An empty text would give one empty
// string rather than an empty list, which is why column_dict calls this only when there are units.
RecordValue units_value(std::string_view units) {
  std::vector<std::string> list;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = units.find(',', start);
    // For the last unit comma is npos, and the resulting huge count is cut by substr to what
    // remains. In "rad,rad" the first round takes 3 characters from 0 and the second takes the
    // rest from 4.
    list.emplace_back(units.substr(start, comma - start));
    // Tested after the append, so the text behind the last comma, or a text without a comma, is
    // kept.
    if (comma == std::string_view::npos) break;
    // Steps over the comma. After a trailing comma start equals the size, which substr still
    // accepts, giving an empty last entry.
    start = comma + 1;
  }
  return vector_value(std::move(list));
}

// Builds the MEASINFO record of a column. A fixed reference needs only the measure type and its
// Ref, while a reference given per row needs the name of the column that holds the codes and the
// table that translates them.
TableRecord measure_info(Measure m) {
  TableRecord info;
  const auto fixed = [&](const char* type, const char* ref) {
    info.set("type", type);
    info.set("Ref", ref);
  };
  // Without a default label a compiler can warn when a new Measure has no case here. Such a value
  // would otherwise fall through to the return and give an empty record.
  switch (m) {
    case Measure::None:
      // Leaves the record empty. column_dict tests for None before it calls, so this case does not
      // produce an empty MEASINFO keyword.
      break;
    case Measure::EpochUtc:
      fixed("epoch", "UTC");
      break;
    case Measure::DirectionJ2000:
      fixed("direction", "J2000");
      break;
    case Measure::PositionItrf:
      fixed("position", "ITRF");
      break;
    case Measure::UvwItrf:
      fixed("uvw", "ITRF");
      break;
    case Measure::DopplerRadio:
      fixed("doppler", "RADIO");
      break;
    case Measure::FrequencyLsrk:
      fixed("frequency", "LSRK");
      break;
    case Measure::RadialVelocityLsrk:
      fixed("radialvelocity", "LSRK");
      break;
    case Measure::FrequencyPerRow:
      // Ref is left out here, because the frame is not the same for the whole column. VarRefCol
      // points to the integer column whose value in a row selects the frame of that row.
      info.set("type", "frequency");
      info.set("VarRefCol", "MEAS_FREQ_REF");
      // The two lists are read side by side: a row whose MEAS_FREQ_REF is 5 has the frame TOPO,
      // the name at the position where the code 5 stands.
      info.set("TabRefTypes", vector_value(std::vector<std::string>(kFrequencyRefTypes.begin(),
                                                                    kFrequencyRefTypes.end())));
      info.set("TabRefCodes", vector_value(std::vector<std::int32_t>(kFrequencyRefCodes.begin(),
                                                                     kFrequencyRefCodes.end())));
      break;
  }
  return info;
}

// Expands one schema row into the dict that describes a column. The flavour matters for a single
// column, FLAG_CATEGORY of the main table; all others come out the same in both flavours. Entries
// that do not apply, such as ndim for a scalar, are left out instead of being set to a neutral
// value.
TableRecord column_dict(const SchemaColumn& c, Flavour flavour) {
  TableRecord d;
  d.set("valueType", std::string(c.type));
  // Type and group are the same for every column, so a fresh description puts all columns of a
  // table into one group. apply_dm_choice can change both later, on the TableDesc built from this
  // record.
  d.set("dataManagerType", std::string(kDataManager));
  d.set("dataManagerGroup", std::string(kDataManager));
  // Goes together with the shape entry below: 5 for a column of fixed length and 0 for every
  // other. UVW with V(3) gets 5, while FLAG with A(2) and ANTENNA1 with S get 0.
  d.set("option", std::int32_t{c.cell.length > 0 ? 5 : 0});
  // The same for every column, strings included.
  d.set("maxlen", std::int32_t{0});
  d.set("comment", std::string(c.comment));
  // Scalars skip this block. The test is for not 0 rather than for greater than 0, because -1 also
  // marks an array and has to be written.
  if (c.cell.ndim != 0) {
    d.set("ndim", std::int32_t{c.cell.ndim});
    // The shape is a list even for its single axis, so V(3) gives [3]. Arrays without a fixed
    // length get ndim but no shape.
    if (c.cell.length > 0) d.set("shape", vector_value(std::vector<std::int32_t>{c.cell.length}));
    // Set for every array column, with or without a fixed shape.
    d.set("_c_order", true);
  }
  TableRecord keywords;
  // Units and measure are independent, so a column may have both keywords, one or neither.
  // CHAN_WIDTH has units only, CHAN_FREQ has both and NUM_CHAN has none.
  if (!c.units.empty()) keywords.set("QuantumUnits", units_value(c.units));
  if (c.measure != Measure::None) keywords.set("MEASINFO", measure_info(c.measure));
  // The complete main table names its flag categories, none to begin with.
  if (flavour == Flavour::Complete && c.table == "MS" && c.name == "FLAG_CATEGORY") {
    keywords.set("CATEGORY", vector_value(std::vector<std::string>{}));
  }
  // Written even when no keyword was set, so each column dict has a keywords record.
  d.set("keywords", std::move(keywords));
  return d;
}

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run and the
// caller neither owns nor frees anything.
std::span<const std::string_view> schema_table_names() { return kTableNames; }

// Lists subtables only; a caller who wants the main table too has to ask for MS separately. The
// span stays valid for the whole run, as above.
std::span<const std::string_view> default_subtable_names() { return kDefaultSubtables; }

// Collects the column dicts of one table, then adds the entries that describe the table as a
// whole. ANTENNA, for example, gives 8 columns in the Required flavour and 11 in the Complete one.
// The name must match exactly: "antenna" or "main" ends in NoSchema, so a caller that accepts
// other spellings has to run ms_table_name first, and that handles only the main table.
Result<TableRecord, MsError> schema_desc_record(std::string_view name, Flavour flavour) {
  TableRecord desc;
  // Kept apart from the number of columns added, so that an unknown table can be told from one
  // whose rows were all filtered out.
  bool found = false;
  // Goes through all rows without stopping at the end of the table's block, so the lookup itself
  // does not depend on the rows being contiguous. Their order decides the order in which columns
  // are set.
  for (const SchemaColumn& c : kColumns) {
    if (c.table != name) continue;
    // Has to come before the flavour test: a table with optional columns only would otherwise be
    // reported as unknown in the Required flavour.
    found = true;
    if (c.need == Need::Optional && flavour == Flavour::Required) continue;
    desc.set(c.name, column_dict(c, flavour));
  }
  // Checked before the table-level entries are added, so an unknown name never yields a
  // description without columns.
  if (!found) return Err(MsError::no_schema(name));
  // These underscored keys sit beside the column names in the same record, so a column must not
  // use one of them as its name. The hypercolumn record is present but empty, as no hypercolumns
  // are defined here.
  desc.set("_define_hypercolumn_", TableRecord());
  TableRecord keywords;
  // Only the main table carries the version, as a floating-point 2.0 and not as a string or an
  // integer. The other tables get an empty keyword record.
  if (name == "MS") keywords.set("MS_VERSION", 2.0);
  desc.set("_keywords_", std::move(keywords));
  desc.set("_private_keywords_", TableRecord());
  return desc;
}

// Gives the typed form of the same description. The record is built first and then parsed, so the
// schema passes through from_desc_record like any other descriptor record instead of having a
// second way to fill a TableDesc.
Result<tabledesc::TableDesc, MsError> schema_desc(std::string_view name, Flavour flavour) {
  TRY_ASSIGN(TableRecord record, schema_desc_record(name, flavour));
  // The record is not needed afterwards, so it is moved in rather than copied.
  TRY_ASSIGN(tabledesc::TableDesc desc, tabledesc::TableDesc::from_desc_record(std::move(record)));
  return desc;
}

// Translates a caller's table name into the one used in kColumns. No name and "main" in any ASCII
// case both give MS; everything else, including an empty text, comes back unchanged and is not
// checked here. In that case the result views the caller's characters, so these must outlive it.
std::string_view ms_table_name(std::optional<std::string_view> name) {
  if (!name) return "MS";
  constexpr std::string_view kMain = "main";
  // The equal length makes the indexing below stay in range and rules out longer names that merely
  // start with main.
  if (name->size() == kMain.size()) {
    bool main = true;
    for (std::size_t i = 0; i < kMain.size(); ++i) {
      const char c = (*name)[i];
      // Lowers A to Z by arithmetic, independent of the locale: for "Main", 'M' lies 12 after 'A'
      // and becomes 'm', 12 after 'a'. Other characters stay as they are and fail the comparison
      // if they differ.
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      // One mismatch keeps the flag false for the remaining characters.
      main = main && lower == kMain[i];
    }
    if (main) return "MS";
  }
  // Case is kept, so "ms" stays "ms" and is not found by schema_desc_record, while "MS" is.
  return *name;
}

// Builds the description with the required columns only, for the main table when no name is given.
// Passing "MAIN" or "MS" gives that same table, "FEED" gives the subtable, and a name without rows
// in kColumns returns the NoSchema error from schema_desc_record.
Result<tabledesc::TableDesc, MsError> required_ms_desc(std::optional<std::string_view> name) {
  return schema_desc(ms_table_name(name), Flavour::Required);
}

}  // namespace tessaryl::ms
