// How the front ends' processes use the heap.
#ifndef SCENEWATCH_APP_PROCESS_MEMORY_H_
#define SCENEWATCH_APP_PROCESS_MEMORY_H_

// Every block of at least a megabyte (a photograph at 800 x 600 and up, its
// masks and result images, the buffers of the files) gets a mapping of its
// own, given back to the system when it is freed. By default the C library
// raises that limit each time such a block is freed, up to 32 MB, and then
// keeps these blocks in the heaps of the threads that freed them, where
// the freed memory stays resident: over a run on all threads the heaps grew
// by some 10 MB at 800 x 600, a sixth of the model. Called once, first
// thing in main.
void tuneProcessMemory();

#endif  // SCENEWATCH_APP_PROCESS_MEMORY_H_
