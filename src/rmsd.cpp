// rmsd.cpp: the ground truth and the superposed RMSD.
