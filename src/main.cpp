/*
 * Hands control to the application; the process exits with 0 once run returns.
 */
#include "app/run.h"

int main() { sarvo::app::run(); }
