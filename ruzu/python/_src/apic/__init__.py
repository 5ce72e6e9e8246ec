"""The recorder that graph capture, saving and loading use."""
