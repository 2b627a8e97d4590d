#include "conversion_state.h"

namespace qtx {

ConversionState conversionState;

} // namespace qtx
