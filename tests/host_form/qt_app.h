// The one application object of a test program (offscreen).
#pragma once

class QApplication;

QApplication& TestApp();
