// A tab of an experiment folder.
#pragma once
