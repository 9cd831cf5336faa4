// Inside the background model: the parameters of one image's update and the
// vector loops over 8-bit, three-channel pixels (update_kernel_avx512.cc,
// update_kernel_avx2.cc).
//
// Each vector loop is built with other instruction-set flags than the rest
// of the library. This header is therefore plain structs and declarations,
// no inline function that the linker could take from its object for code
// that runs on processors without those instructions. The steps both loops
// share (update_kernel_body.h) are internal to each loop's object.
#ifndef SCENEWATCH_BGSUB_UPDATE_KERNEL_H_
#define SCENEWATCH_BGSUB_UPDATE_KERNEL_H_

// Parameters of one image's update, fixed for all its pixels. The weight
// arithmetic runs in double (see updatePixel3 in bgfg_gaussmix2.cc),
// everything else in float.
struct PixelParams {
  int nmixtures;
  float alpha;   // learning rate, single precision
  float beta;    // 1 - alpha
  float prune;   // -alpha * fCT
  double alphaD, betaD, pruneD, minWeightD;  // the same, widened
  double backgroundRatioD;
  float varThreshold, backgroundRatio, varThresholdGen;
  float varInit, varMin, varMax;
};

// The shadow test's settings and the mask values, beside PixelParams.
struct MaskParams {
  bool shadowDetection;
  unsigned char shadowValue;
  float tau;
};

// The most modes a pixel may have for the vector loops: its records of a
// group of pixels are held in a fixed block on the stack. Models with more
// take the scalar loop.
constexpr int kVectorMaxModes = 16;

// Updates the first pixels of a run of `numPixels` 8-bit BGR pixels in
// groups of sixteen, with the same operations in the same order, lane by
// lane, as the scalar loop: `src` holds 3 bytes a pixel, `modes` the pixels'
// records (nmixtures * 5 floats each, consecutive), `counts` and `mask` a
// byte each; `colours`, when not null, takes each updated pixel's
// background colour (3 bytes, as backgroundPixel in bgfg_gaussmix2.cc
// makes it). Returns how many pixels it updated, a multiple of sixteen; the
// caller updates the rest. Call only where the processor has AVX-512 F,
// VL, BW and DQ and with nmixtures <= kVectorMaxModes.
int updateRunAvx512(const unsigned char* src, unsigned char* mask, float* modes,
                    unsigned char* counts, unsigned char* colours, int numPixels,
                    const PixelParams& p, const MaskParams& q);

// The same in groups of eight, for processors with AVX2 (and no AVX-512):
// returns a multiple of eight. Call only where the processor has AVX2 and
// with nmixtures <= kVectorMaxModes.
int updateRunAvx2(const unsigned char* src, unsigned char* mask, float* modes,
                  unsigned char* counts, unsigned char* colours, int numPixels,
                  const PixelParams& p, const MaskParams& q);

// The signature both share: the loop an update takes is one of them, or
// none for the scalar loop.
using VectorUpdateRun = int (*)(const unsigned char* src, unsigned char* mask, float* modes,
                                unsigned char* counts, unsigned char* colours, int numPixels,
                                const PixelParams& p, const MaskParams& q);

#endif  // SCENEWATCH_BGSUB_UPDATE_KERNEL_H_
