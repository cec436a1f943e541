// progress_bar.cpp
