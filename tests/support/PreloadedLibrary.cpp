// A library that tests load into signed programs (LD_PRELOAD), as code nobody vetted would
// be; it does nothing itself.
extern "C" int velmPreloadedLibraryIsHere() {
  return 1;
}
