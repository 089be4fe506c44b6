// The texts of the console dialogue. The condition-file writer prints the
// same texts as comments, so a saved file explains itself.
#pragma once

namespace question {

// Both kinds of file are named at this one prompt, and the extensions in the text list them.
inline constexpr const char* kDataSetName =
    "# Name of the MEM data set file (*.fos, *.mem, *.fcf, *.BayMEM, *.ffo, *.hkl) or condition file (*.orva, *.prf).";

// The lines are joined with "\n" and each begins with '#', so the text prints as several comment
// lines; 0 and 1 are the answers.
inline constexpr const char* kDataType =
    "# The type of the MEM data set file.\n"
    "# 0. (a) X-ray diffraction data or (b) neutron diffraction data of a compound\n"
    "#    containing no element with a negative bc value.\n"
    "# 1. Neutron diffraction data of a compound containing at least one element\n"
    "#    with a negative bc value.";

inline constexpr const char* kStartDensities =
    "# From which densities will you start?\n"
    "# 0. Uniform densities.\n"
    "# 1. Restart from densities recorded in the 3D densities file (*.pgrid).";

inline constexpr const char* kAlgorithm =
    "# Optimization algorithm.\n"
    "# 0. 0th order single-pixel approximation (ZSPA).\n"
    "# 1. The Limited-memory BFGS algorithm (L-BFGS).";

inline constexpr const char* kLambdaType = "# Which initial Lagrangian multiplier will you use (LM_type)?";
// One element per line, indexed by the choice number it lists (0 to 2), while kLambdaType holds
// the question alone.
inline constexpr const char* kLambdaTypeChoices[] = {
    "# 0. The value input by user.",
    "# 1. The value calculated by ORVA.",
    "# 2. The value written in the MEM data set file.",
};

inline constexpr const char* kInitialLambda = "# The initial Lagrangian multiplier, lambda";

// The first element opens with a newline, which puts a blank line before the heading; the choices
// then stand at elements 1 and 2, one past their numbers.
inline constexpr const char* kWeightingType[] = {
    "\n# Type of weighting function.",
    "# 0. Exponential-type with optimal parameters automatically determined (recommended).",
    "# 1. Power of interplanar spacing d^n.",
};

inline constexpr const char* kWeightExponent =
    "# A parameter x to impose weighting factors on the basis of\n"
    "# interplanar spacing, d_hkl.";

// The leading newline again puts a blank line before this question.
inline constexpr const char* kMultiplicityWeight =
    "\n# A weighting parameter for Fo or |Fo |^2 based on multiplicity of Fo.";

inline constexpr const char* kLambdaCoef = "# The coefficient, t, to adjust the Lagrangian multiplier.";

inline constexpr const char* kScio =
    "# The coefficient, E, to adjust estimated standard uncertainty of\n"
    "# structure factors.";

// Three answers: 0 and 1 both save the file and differ in which F data it holds; 2 saves none.
inline constexpr const char* kFeedback =
    "# Will you save a feedback data file?\n"
    "# 0. Yes (output only individual F data).\n"
    "# 1. Yes (output all the F data including those for grouped reflections\n"
    "#    and estimated for unobserved reflections).\n"
    "# 2. No.";

// Here 0 means yes and 1 no, the reverse of kSaveConditions.
inline constexpr const char* kEpsFile =
    "# Will you save a e(GAUSS) distribution data file?\n"
    "# 0. Yes (raw data file, * eps.raw).\n"
    "# 1. No.";

// One question for eight values, l_2 to l_16.
inline constexpr const char* kConstraintFractions =
    "# Fractions of lambda for generalized constraints.\n"
    "# (8 parameters; l_2, l_4, l_6, l_8, l_10, l_12, l_14, l_16)";

inline constexpr const char* kPrior =
    "# Which prior densities will you use?\n"
    "# 0. Uniform densities.\n"
    "# 1. Densities recorded in the 3D densities file (*_prior.pgrid).";

// 0 means no and 1 yes, the reverse of kEpsFile.
inline constexpr const char* kSaveConditions =
    "# Will you save a preferences file?\n"
    "# 0. No.\n"
    "# 1. Yes (*.orva is output).";

inline constexpr const char* kMaxCycles = "# Maximum number of cycles.";

}  // namespace question
