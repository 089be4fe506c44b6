// Densities to structure factors and dC/dF back to the voxels: the FFT's two
// grids and plans with their owner, and the maps between reflections and cells.
#pragma once

#include <fftw3.h>

#include <cstdint>
#include <functional>
#include <type_traits>

// One entry of the map from the reflections' equivalents to cells of the
// half-complex FFT grid, through which dC/dF is scattered.
struct FFTIndexEntry {
  int64_t gridIndex;
  int32_t reflection;
  int32_t equivalent;
  int32_t signedCount;  // +-(equivalents x (1 or 2)); negative for a Friedel mate
  double phase[2];      // conj(phi_e) * phi_0
};

// Consecutive cells of the real FFT grid whose orbit representatives are
// consecutive (step 1) or reversed (step -1) voxels of one slice: cell + j
// holds voxel index + step j of slice `slice`. Runs end at the end of a row.
struct DensityRun {
  int64_t cell;
  int32_t length;
  int32_t slice;
  int32_t index;
  int32_t step;
};

// The half-complex cell a reflection's F is read from, and the sign of the
// imaginary part there.
struct FFTReadEntry {
  int64_t cell;
  double sigma;
};

// A buffer (double*, fftw_complex*) or plan (fftw_plan) of the FFT library,
// which must go back to the library (fftw_free, fftw_destroy_plan), not to
// delete. One owner frees it when reset or destroyed; it reads as the
// pointer it holds, so the transforms use it as they would the pointer.
template <class T>
class FFTWOwned {
 public:
  FFTWOwned() = default;
  ~FFTWOwned() { Reset(); }
  FFTWOwned(const FFTWOwned&) = delete;
  FFTWOwned& operator=(const FFTWOwned&) = delete;

  // Frees what is held and takes p.
  void Reset(T p = nullptr) {
    if (p_ != nullptr) {
      if constexpr (std::is_same_v<T, fftw_plan>)
        fftw_destroy_plan(p_);
      else
        fftw_free(p_);
    }
    p_ = p;
  }
  // Gives up what is held, unfreed, to a new owner.
  T Release() {
    T p = p_;
    p_ = nullptr;
    return p;
  }
  operator T() const { return p_; }

 private:
  T p_ = nullptr;
};

// Thread support of the FFT library, initialised once per process and
// cleaned up at exit (a clean-up invalidates every plan of the process).
void InitFFTThreads();

// FFTW's parallel loops in one execution of a plan, counted through its
// loop callback with the loops' work left out (the buffers' contents are
// left undefined). A sound threaded plan splits each transform into two or
// three loops; some, made by estimate for some grids and counts, run
// thousands of small loops, each of which wakes the team.
int CountParallelLoops(fftw_plan plan);

// The threads of the FFT pair of a grid of `voxels` for a team of `team`:
// one below kTeamFFTWork / team voxels, else the team, halved while
// loopsOfPlan(count), the parallel loops of one transform planned for that
// count, exceeds kSoundPlanLoops. It depends on nothing that varies from
// run to run.
constexpr int64_t kTeamFFTWork = int64_t{1} << 20;
constexpr int kSoundPlanLoops = 8;
int FFTThreadsFor(int64_t voxels, int team, const std::function<int(int)>& loopsOfPlan);
