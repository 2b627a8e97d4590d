#include "conversion_state.h"

ConversionState conversionState;
