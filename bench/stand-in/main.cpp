// The page server alone, on libsoup and nothing else: a stand-in daemon that is listening as soon
// as a small native program would be.
#include "page_server.hpp"

int main(int argc, char** argv) { return bench::run_page_server(argc, argv); }
