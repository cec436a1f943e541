// correlation/src/lib.cpp: fractional ranks, Pearson and Spearman coefficients.
