// Writes the bundled example survey as CSV: a small synthetic airborne
// survey over two flights, in the shape `gbn dump` prints, so that
// `gbn convert` takes it as it is. The output is the same on every run.
//
//   gbn-make-survey [OUT.csv]     (standard output when no file is given)
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

struct Line {
    int number, type, flight, date, firstFid, fids;
    double x0, y0, dx, dy;  // start point and metres per fid
};

// Five east-west lines and a north-south tie line (line type 2).
const Line LINES[] = {
    {1010, 0, 1, 20240312, 1000, 240, 500000, 4100000, 50, 0},
    {1020, 0, 1, 20240312, 1300, 240, 511950, 4100250, -50, 0},
    {1030, 0, 1, 20240312, 1600, 240, 500000, 4100500, 50, 0},
    {1040, 0, 2, 20240313, 2000, 240, 511950, 4100750, -50, 0},
    {1050, 0, 2, 20240313, 2300, 240, 500000, 4101000, 50, 0},
    {9010, 2, 2, 20240313, 2600, 60, 505000, 4099500, 0, 50},
};

const int EM_HITS = 2, EM_GATES = 4;

// A small generator of our own: the same numbers on every platform.
struct Noise {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    double Next() {  // in [-1, 1)
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0 * 2 - 1;
    }
};

// Dividing last gives the double nearest to the decimal, so it prints short.
double Round(double v, double scale) { return std::round(v * scale) / scale; }

// Shortest digits in plain notation, as `gbn dump` prints values of this size.
void Put(std::string& out, double v) {
    char text[64];
    out.append(text, std::to_chars(text, text + sizeof text, v, std::chars_format::fixed).ptr);
}

// A magnetised body at depth: a positive peak with a weaker low to its north.
double Anomaly(double x, double y) {
    const double s2 = 2 * 380.0 * 380.0;
    const double a = std::exp(-((x - 506000) * (x - 506000) + (y - 4100450) * (y - 4100450)) / s2);
    const double b = std::exp(-((x - 506000) * (x - 506000) + (y - 4100850) * (y - 4100850)) / s2);
    return 185 * a - 70 * b;
}

// A conductor along x = 503500 raises the late gates most.
double EmGate(int gate, double x, double y) {
    const double decay = 1400 * std::exp(-0.85 * gate);
    const double d = (x - 503500) / 300;
    return decay * (1 + (0.4 + 0.35 * gate) * std::exp(-d * d)) + 3 * std::sin(y / 700.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string out = "line,line_type,flight,date,fid,TIME,X,Y,ALT,MAG";
    for (int k = 0; k < EM_HITS * EM_GATES; ++k) out += ",EM[" + std::to_string(k) + "]";
    out += '\n';

    Noise noise;
    for (const Line& line : LINES) {
        const double flightStart = line.flight == 1 ? 36000.25 : 33120.5;
        const int flightFid = line.flight == 1 ? 1000 : 2000;
        for (int i = 0; i < line.fids; ++i) {
            const int fid = line.firstFid + i;
            // the aircraft never flies quite straight
            const double drift = 4 * std::sin(i / 23.0) + noise.Next();
            const double x = line.x0 + line.dx * i + (line.dx == 0 ? drift : 0.7 * noise.Next());
            const double y = line.y0 + line.dy * i + (line.dy == 0 ? drift : 0.7 * noise.Next());
            const double ground = 300 + 40 * std::sin(x / 1500) + 25 * std::cos(y / 900);
            const double alt = 80 + 6 * std::sin(fid / 17.0) + 0.4 * noise.Next();
            const double mag = 53480 + 0.0021 * (x - 500000) - 0.0008 * (y - 4100000) + Anomaly(x, y) +
                               0.04 * noise.Next() + 0.002 * ground;

            out += std::to_string(line.number) + "," + std::to_string(line.type) + "," + std::to_string(line.flight) +
                   "," + std::to_string(line.date) + "," + std::to_string(fid) + ",";
            Put(out, flightStart + (fid - flightFid));
            out += ',';
            Put(out, Round(x, 100));
            out += ',';
            Put(out, Round(y, 100));
            out += ',';
            Put(out, Round(alt, 10));
            out += ',';
            Put(out, Round(mag, 100));
            for (int h = 0; h < EM_HITS; ++h) {
                const double xh = x + line.dx * h / EM_HITS, yh = y + line.dy * h / EM_HITS;
                for (int g = 0; g < EM_GATES; ++g)
                    out += "," + std::to_string(static_cast<int>(std::lround(EmGate(g, xh, yh) + 4 * noise.Next())));
            }
            out += '\n';
        }
    }

    std::FILE* file = argc > 1 ? std::fopen(argv[1], "wb") : stdout;
    if (file == nullptr) {
        std::fprintf(stderr, "gbn-make-survey: %s: cannot be created\n", argv[1]);
        return 1;
    }
    const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    if ((file != stdout ? std::fclose(file) : std::fflush(file)) != 0 || !written) {
        std::fprintf(stderr, "gbn-make-survey: cannot write the survey\n");
        return 1;
    }
    return 0;
}
