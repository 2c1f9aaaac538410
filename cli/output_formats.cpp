// The one table of convert's output formats: a new format is a new row.
#include "cli/convert.h"

const std::vector<OutputFormat>& OutputFormats() {
    static const std::vector<OutputFormat> formats = {
        {"gbn", {".gbn"}, "GBN", &WriteGbnOutput},
        {"netcdf", {".nc", ".nc4"}, "CF netCDF", &WriteNetcdfOutput},
        {"csv", {".csv"}, "CSV as dump prints it", &WriteCsvOutput},
        {"aseg", {".dat", ".dfn"}, "ASEG-GDF2, with its .dfn and .des beside", &WriteAsegOutput},
    };
    return formats;
}
