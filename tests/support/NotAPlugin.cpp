// A shared library without the effect's registration function, for the host's loading tests.
extern "C" int MzNotAnEffect() { return 1; }
