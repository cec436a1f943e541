// coilwalk/src/lattice.cpp: the four lattices and random walks.
