// A deterministic photo-like test picture: soft lighting, smooth coloured
// shapes with hard edges, fine texture and a little sensor noise. Rows are
// bottom-up BGR, padded to a multiple of 4 bytes, as camera frames arrive.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace testimage {

inline int PaddedStride(int width) { return ((width * 3) + 3) / 4 * 4; }

inline uint8_t Clamp255(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

inline std::vector<uint8_t> MakePhotoLike(int width, int height, uint32_t seed = 1) {
    const int stride = PaddedStride(width);
    std::vector<uint8_t> img(static_cast<size_t>(stride) * height, 0);
    uint32_t state = seed * 2654435761u + 12345;
    auto noise = [&state]() {
        state = state * 1664525u + 1013904223u;
        return static_cast<int>((state >> 24) & 7) - 3;
    };
    for (int y = 0; y < height; ++y) {
        const double fy = static_cast<double>(y) / height;
        uint8_t* row = img.data() + static_cast<size_t>(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            const double fx = static_cast<double>(x) / width;
            // Sky-to-ground lighting.
            double r = 90 + 110 * fy + 25 * std::sin(fx * 5.0);
            double g = 120 + 60 * fy + 20 * std::cos(fy * 7.0 + fx * 2.0);
            double b = 200 - 120 * fy;
            // A round object with a hard edge and its own shading.
            const double dx = fx - 0.35, dy = fy - 0.45;
            const double d2 = dx * dx * 1.8 + dy * dy;
            if (d2 < 0.04) {
                const double shade = 1.0 - d2 * 12;
                r = 200 * shade + 30;
                g = 70 * shade + 20;
                b = 40 * shade + 10;
            }
            // A textured panel (fabric-like fine detail).
            if (fx > 0.6 && fx < 0.9 && fy > 0.2 && fy < 0.7) {
                const double t = 18 * std::sin(x * 0.9) * std::sin(y * 0.7);
                r = 140 + t;
                g = 150 + t;
                b = 120 + t;
            }
            const int n = noise();
            row[3 * x + 0] = Clamp255(b + n);
            row[3 * x + 1] = Clamp255(g + n);
            row[3 * x + 2] = Clamp255(r + n);
        }
    }
    return img;
}

// PSNR over all three channels of two bottom-up BGR images of one size.
inline double Psnr(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width, int height) {
    double sum = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 3; ++x) {
            const double d =
                static_cast<double>(a[static_cast<size_t>(y) * strideA + x]) - b[static_cast<size_t>(y) * strideB + x];
            sum += d * d;
        }
    const double mse = sum / (static_cast<double>(width) * height * 3);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace testimage
