// Cluster labelling of supra-threshold voxels, and the small index-list routines it works with.
// Index lists are plain heap blocks from the C allocator, sized to their entries, owned and
// freed (std::free) by the receiver; an empty list is a null pointer with a count of 0.
// All positions are 0-based.
#pragma once

// Splits the voxels whose value is strictly above `threshold` into clusters of 26-neighbours by
// the seed-and-merge procedure (seeds in ascending index order), writes every voxel's cluster
// size into sizes[0..n-1] (0 outside counted clusters) and returns the number of clusters of at
// least minClusterSize voxels. coords is an int matrix with rows 0..n-1 and columns 0..2.
// Each seed searches only its own neighbourhood, so the partition depends on voxel order and is
// not always the full connected-component partition. NaN and values equal to the threshold are
// never above it. Sizes are not capped. Ends the process through nrerror only when a working
// vector or list cannot be allocated.
int nclu3D(float values[], int **coords, int n, float threshold, int minClusterSize, int sizes[]);

// The same procedure on the supra-threshold voxels alone: supra[0..m-1] lists their indices (rows
// of coords) in ascending order, as nclu3D finds them. Writes the cluster size of supra[k] into
// supraSizes[k] (0 for clusters smaller than minClusterSize) and returns the number of clusters of
// at least minClusterSize voxels, or -1, writing nothing, when a coordinate lies beyond the range
// in which this labelling is exact (nclu3D on the whole field then gives the result).
int nclu3DOfList(const int supra[], int m, int **coords, int minClusterSize, int supraSizes[]);

// The literal list-based procedure, kept as the reference the fast labelling must equal.
int nclu3DReference(float values[], int **coords, int n, float threshold, int minClusterSize, int sizes[]);

// Modes: 0 entry < constant; 1 entry == constant; any other entry > constant. Ordered float
// comparisons (the int variant converts each entry to float first), so NaN matches no mode.
// Returns the ascending positions in 0..count-1 that match and writes their number to *found.
// Ends the process through nrerror ("allocation failure in CompareVec2Const()" or
// "allocation failure in CompareiVec2Const()") when the list cannot be allocated.
int *CompareVec2Const(int mode, float values[], int count, float constant, int *found);
int *CompareiVec2Const(int mode, int values[], int count, float constant, int *found);
// New list: first, then second, then third (inputs untouched; a null input with length 0 is
// fine, a negative length counts as 0). Ends the process through nrerror ("allocation failure in
// ConcatenateVector()") when the list cannot be allocated or its length exceeds an int's range.
int *ConcatenateVector(int *first, int nFirst, int *second, int nSecond, int *third, int nThird);
// First occurrence of the smallest / largest of values[0..count-1]; callers pass count >= 1
// (a count below 1 gives 0 with position -1 and reads nothing).
int FindMinimum(int values[], int count, int *position);
int FindMaximum(int values[], int count, int *position);
