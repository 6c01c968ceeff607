# The folders of library/ and gui/ include one way (tools/check-layers.sh):
# the tree itself, and a small tree whose includes run upwards and sideways,
# each of which the check must name.
add_test(NAME check_layers COMMAND bash ${PROJECT_SOURCE_DIR}/tools/check-layers.sh ${PROJECT_SOURCE_DIR})
add_test(NAME check_layers_names_each_wrong_include
  COMMAND bash ${PROJECT_SOURCE_DIR}/tools/check-layers.sh ${CMAKE_CURRENT_SOURCE_DIR}/layers/upward)
set_tests_properties(check_layers_names_each_wrong_include PROPERTIES PASS_REGULAR_EXPRESSION
  "^gui/device_controller/Gates.hpp includes Tab.hpp from counting_experiments/[^\n]*
library/analysis/sideways.hpp includes files/file_handles.hpp from files/[^\n]*
library/ftdi/transport.hpp includes device/Device.hpp from device/[^\n]*
$")
