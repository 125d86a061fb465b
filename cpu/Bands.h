// How a frame's output rows are split into the bands the worker pool shades.
#pragma once

#include <algorithm>

namespace mz::cpu {

// Bands of `rows` rows (the last of them maybe shorter), then, for the last eighth of a frame
// of at least 16 such bands (at most 128 rows), bands of `tail_rows` rows (one unless asked).
// Threads claim bands in order, so the last ones finish within about a short band's time of
// each other instead of a whole band's, and no processor waits idle for a long band at the end.
struct Bands {
    Bands(int height, int rows, int tail_rows = 1) : rows(std::max(rows, 1)), tail_rows(std::max(tail_rows, 1))
    {
        height = std::max(height, 0);
        const int tail = this->rows > this->tail_rows && height >= 16 * this->rows
                             ? std::min(height / 8, 128) / this->tail_rows * this->tail_rows
                             : 0;
        body = height - tail;
        wide = (body + this->rows - 1) / this->rows;
        count = wide + tail / this->tail_rows;
    }
    // The first row of band `band`; First(count) is the height.
    int First(int band) const
    {
        return band <= wide ? std::min(band * rows, body) : body + (band - wide) * tail_rows;
    }

    int rows;       // of each wide band
    int tail_rows;  // of each band of the tail
    int body;       // rows in wide bands
    int wide;       // wide bands, the first ones
    int count;      // all bands
};

}  // namespace mz::cpu
