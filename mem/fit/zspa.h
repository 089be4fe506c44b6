// MEM start, the ZSPA iteration and the finish are operations of the analysis
// (MEMData::PrepareMEM, RunZSPA, FinishMEM); here the one helper they share.
#pragma once

#include <cstdint>

// acc += sum m_i (v_i - a)^2.
void AddWeightedSquaredDeviation(int n, const int32_t* m, double* acc, const double* v, double a);
