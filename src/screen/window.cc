// Placeholder layer: no screen. Replaced by the real layer.
#include "screen.h"

int videoinit(void) { return 0; }
bool screen_active(void) { return false; }
// Both outputs are set, so a caller never reads an uninitialised position.
void readcur(int *row, int *col) { *row = 0; *col = 0; }
// Null is a fit argument for srestore below, which ignores it.
scrn_copy *ssave(void) { return nullptr; }
void srestore(scrn_copy *) {}
void hidecur(void) {}
void showcur(void) {}
void gotoxy_(int, int) {}
WINDOW wopen(int, int, int, int, int, int, int) { return 0; }
int wtitle(const char *, int, int) { return 0; }
int wgotoxy(int, int) { return 0; }
int wprintf(const char *, ...) { return 0; }
int whline(int, int, int, int, int) { return 0; }
int wcloseall(void) { return 0; }
// Returns at once, whatever wait was asked for.
int waitkeyt(int) { return -1; }
