// Cluster labelling of supra-threshold voxels, and the small index-list routines it works with.
// Index lists are plain heap blocks from the C allocator, sized to their entries, owned and
// freed (std::free) by the receiver; an empty list is a null pointer with a count of 0.
#pragma once

// Splits the voxels whose value is strictly above `threshold` into clusters of 26-neighbours by
// the seed-and-merge procedure (seeds in ascending index order), writes every voxel's cluster
// size into sizes[0..n-1] (0 outside counted clusters) and returns the number of clusters of at
// least minClusterSize voxels. coords is an int matrix with rows 0..n-1 and columns 0..2.
int nclu3D(float values[], int **coords, int n, float threshold, int minClusterSize, int sizes[]);

// The literal list-based procedure, kept as the reference the fast labelling must equal.
int nclu3DReference(float values[], int **coords, int n, float threshold, int minClusterSize, int sizes[]);

// Modes: 0 entry < constant; 1 entry == constant; any other entry > constant.
int *CompareVec2Const(int mode, float values[], int count, float constant, int *found);
int *CompareiVec2Const(int mode, int values[], int count, float constant, int *found);
int *ConcatenateVector(int *first, int nFirst, int *second, int nSecond, int *third, int nThird);
// First occurrence of the smallest / largest of values[0..count-1]; count >= 1.
int FindMinimum(int values[], int count, int *position);
int FindMaximum(int values[], int count, int *position);
