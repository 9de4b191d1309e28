set(VASK_WARNINGS -Wall -Wextra -Wno-unused-parameter)
