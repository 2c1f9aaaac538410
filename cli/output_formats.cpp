// The one table of convert's output formats: a new format is a new row.
#include "cli/convert.h"

const std::vector<OutputFormat>& OutputFormats() {
    static const std::vector<OutputFormat> formats = {
        {"gbn", {".gbn"}, "GBN", &WriteGbnOutput},
        {"netcdf", {".nc", ".nc4"}, "CF netCDF", &WriteNetcdfOutput},
        {"csv", {".csv"}, "CSV as dump prints it", &WriteCsvOutput},
        // ASEG-GDF2 (.dat, .dfn) takes its row here once its writer is built in
    };
    return formats;
}
